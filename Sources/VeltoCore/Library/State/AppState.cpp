#include "VeltoCore/Library/State/AppState.hpp"

#include <fmt/format.h>

#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonKind;
using base::JsonMember;
using base::JsonNode;
using base::JsonObject;

[[noreturn]] void fail(std::string detail) {
    throw JsonError(JsonError::Kind::typeMismatch, std::move(detail));
}

const std::string& requiredString(const JsonObject& object, std::string_view key) {
    const JsonNode* value = object.find(key);
    if (value == nullptr) fail(fmt::format("SessionSummary: missing \"{}\"", key));
    const std::string* text = value->ifString();
    if (text == nullptr) fail(fmt::format("SessionSummary: \"{}\" must be a string", key));
    return *text;
}

JsonNode bubbleNode(const BubbleID& id) {
    JsonObject object;
    object.set("rawValue", JsonNode(id.rawValue()));
    return JsonNode(std::move(object));
}

JsonNode optionalText(const std::optional<std::string>& text) {
    return text ? JsonNode(*text) : JsonNode();
}

// A known member holding a value of the wrong JSON type makes the whole record unreadable.
[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    fail(fmt::format("AppState: \"{}\" must be {}", key, expected));
}

std::optional<std::string> optionalString(const JsonObject& object, std::string_view key) {
    const JsonNode* value = object.findPresent(key);
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->ifString();
    if (text == nullptr) wrongType(key, "a string or null");
    return *text;
}

// Each element is judged alone by the element type's own decoding, so one damaged entry
// never affects its neighbours; only decoding failures are skipped.
template <class Element, class Decode>
std::vector<Element> items(const JsonObject& object, std::string_view key, bool counted,
                           int& discarded, Decode decode) {
    std::vector<Element> result;
    const JsonNode* value = object.findPresent(key);
    if (value == nullptr) return result;
    const JsonNode::Array* elements = value->ifArray();
    if (elements == nullptr) wrongType(key, "an array or null");
    result.reserve(elements->size());
    for (const JsonNode& element : *elements) {
        try {
            result.push_back(decode(element));
        } catch (const JsonError&) {
            if (counted) ++discarded;
        }
    }
    return result;
}

std::size_t hashText(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>()(*text) : 0x51ed270b27b5e7c1ULL;
}

template <class T>
std::size_t hashList(const std::vector<T>& list) {
    std::size_t seed = list.size();
    for (const T& item : list)
        seed = hashCombine(seed, item.hash());
    return seed;
}

}  // namespace

JsonNode SessionSummary::encode() const {
    std::vector<JsonMember> members;
    members.reserve(5);
    if (bubbleID) members.push_back({"bubbleID", bubbleNode(*bubbleID)});
    members.push_back({"id", JsonNode(id.uuidString())});
    members.push_back({"title", JsonNode(title)});
    members.push_back({"status", JsonNode(status)});
    members.push_back({"kind", JsonNode(kind)});
    return JsonNode(JsonObject::fromMembers(std::move(members)));
}

SessionSummary SessionSummary::decode(const JsonNode& node) {
    const JsonObject* object = node.ifObject();
    if (object == nullptr) fail("SessionSummary: expected an object");
    SessionSummary summary;
    std::optional<base::Uuid> id = base::Uuid::parse(requiredString(*object, "id"));
    if (!id) fail("SessionSummary: \"id\" is not a UUID");
    summary.id = *id;
    if (const JsonNode* bubble = object->findPresent("bubbleID")) {
        summary.bubbleID = BubbleID::decode(*bubble);
    }
    summary.title = requiredString(*object, "title");
    summary.status = requiredString(*object, "status");
    summary.kind = requiredString(*object, "kind");
    return summary;
}

bool operator==(const SessionSummary& a, const SessionSummary& b) {
    return a.id == b.id && a.bubbleID == b.bubbleID && a.title == b.title && a.status == b.status &&
           a.kind == b.kind;
}

std::size_t SessionSummary::hash() const {
    std::size_t seed = id.hash();
    seed = hashCombine(seed, bubbleID ? bubbleID->hash() : 0);
    seed = hashCombine(seed, std::hash<std::string>()(title));
    seed = hashCombine(seed, std::hash<std::string>()(status));
    return hashCombine(seed, std::hash<std::string>()(kind));
}

JsonNode AppState::encode() const {
    std::vector<JsonMember> members;
    members.reserve(extra.size() + std::size(kKeys));
    for (const auto& [key, value] : extra) {
        if (isOneOfKeys(key, kKeys)) continue;
        members.push_back({key, value.node()});
    }
    JsonNode::Array sessions;
    sessions.reserve(openSessions.size());
    for (const SessionSummary& session : openSessions)
        sessions.push_back(session.encode());
    JsonNode::Array pins;
    pins.reserve(pinned.size());
    for (const BubbleID& id : pinned)
        pins.push_back(bubbleNode(id));
    JsonNode::Array favourites;
    favourites.reserve(favorites.size());
    for (const BubbleID& id : favorites)
        favourites.push_back(bubbleNode(id));
    members.push_back({"openSessions", JsonNode(std::move(sessions))});
    members.push_back({"activeTab", optionalText(activeTab)});
    members.push_back({"pinned", JsonNode(std::move(pins))});
    members.push_back({"favorites", JsonNode(std::move(favourites))});
    members.push_back({"windowFrame", optionalText(windowFrame)});
    members.push_back({"showHidden", JsonNode(showHidden)});
    return JsonNode(JsonObject::fromMembers(std::move(members)));
}

std::string AppState::prettyJson() const {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::lineFeed,
                                        [&](base::JsonWriter& writer) { writer.node(encode()); });
}

AppState AppState::decode(std::string_view text) {
    return AppStateRead::decode(text).state;
}

bool operator==(const AppState& a, const AppState& b) {
    return a.openSessions == b.openSessions && a.activeTab == b.activeTab && a.pinned == b.pinned &&
           a.favorites == b.favorites && a.windowFrame == b.windowFrame &&
           a.showHidden == b.showHidden && equalJSONMaps(a.extra, b.extra);
}

std::size_t AppState::hash() const {
    std::size_t seed = hashList(openSessions);
    seed = hashCombine(seed, hashText(activeTab));
    seed = hashCombine(seed, hashList(pinned));
    seed = hashCombine(seed, hashList(favorites));
    seed = hashCombine(seed, hashText(windowFrame));
    seed = hashCombine(seed, showHidden ? 1 : 2);
    return hashCombine(seed, hashJSONMap(extra));
}

AppStateRead AppStateRead::decode(std::string_view text) {
    base::JsonReadOptions options;
    options.maxBytes = AppState::kMaxBytes;
    return decodeDocument(base::JsonReader::parse(text, options));
}

AppStateRead AppStateRead::decodeDocument(JsonNode document) {
    JsonObject* object = document.ifObject();
    if (object == nullptr) fail("AppState: expected an object");
    AppStateRead read;
    AppState& state = read.state;
    state.openSessions = items<SessionSummary>(*object, "openSessions", true, read.discarded,
                                               &SessionSummary::decode);
    state.activeTab = optionalString(*object, "activeTab");
    const auto bubble = [](const JsonNode& node) { return BubbleID::decode(node); };
    state.pinned = items<BubbleID>(*object, "pinned", true, read.discarded, bubble);
    state.favorites = items<BubbleID>(*object, "favorites", false, read.discarded, bubble);
    state.windowFrame = optionalString(*object, "windowFrame");
    if (const JsonNode* shown = object->findPresent("showHidden")) {
        const bool* flag = shown->ifBoolean();
        if (flag == nullptr) wrongType("showHidden", "true, false or null");
        state.showHidden = *flag;
    }
    for (std::size_t i = 0; i < object->size(); ++i) {
        const std::string& key = object->members()[i].key;
        if (isOneOfKeys(key, AppState::kKeys)) continue;
        state.extra.insert_or_assign(key, JSONValue(std::move(object->valueAt(i))));
    }
    return read;
}

AppStateDiscardedItems::AppStateDiscardedItems(int count)
    : SelfDescribingError(describe(count)), count_(count) {}

std::string AppStateDiscardedItems::userMessage() const {
    return describe(count_);
}

std::string AppStateDiscardedItems::describe(int count) {
    return "应用状态中有 " + std::to_string(count) + " 个损坏条目已跳过，其余条目已恢复";
}

}  // namespace velto::core
