#include "VeltoCore/Library/LibraryPathMapping.hpp"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

std::string withoutTrailingSlashes(std::string text) {
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string describeCollision(const std::string& key, const std::vector<std::string>& keys) {
    std::string text = "mapped keys collide at \"" + key + "\":";
    for (const auto& original : keys)
        text += " \"" + original + "\"";
    return text;
}

// What conversation files are written with, as their own store writes them.
constexpr base::JsonWriteOptions kHistoryWrite{
    .pretty = false, .sortedKeys = true, .escapeSlashes = false};

// Rebuilds a JSON-lines text line by line: `line` gives a non-empty line's new text, or
// nothing to keep its bytes. Blank lines and the final line feed survive as they were.
template <class Line>
std::string eachLine(std::string_view bytes, Line&& line) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = bytes.find('\n', start);
        const std::string_view piece = bytes.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) {
            if (std::optional<std::string> changed = line(piece)) {
                out += *changed;
            } else {
                out.append(piece);
            }
        }
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

// One line of a log; nothing for a line that is not one JSON value, which an append cut
// short by a crash leaves behind and which must never stop a rewrite of the whole log.
std::optional<base::JsonNode> readLine(base::JsonReader& reader, std::string_view line) {
    try {
        return reader.read(line);
    } catch (const base::JsonError&) {
        return std::nullopt;
    }
}

// The event names a log entry may hold, exactly one per entry.
constexpr std::array<std::string_view, 12> kEventCases{
    "user",  "assistantText", "assistantPartial", "step",   "file", "options",
    "image", "error",         "status",           "notice", "card", "presetSubmitted"};

const std::string* textAt(const base::JsonObject& object, std::string_view key) {
    const base::JsonNode* member = object.find(key);
    return member ? member->ifString() : nullptr;
}

// A URL field of an event: only a file URL inside an old folder moves.
std::optional<std::string> movedUrl(const LibraryPathMapping& mapping, const std::string& text) {
    if (!text.starts_with("file:")) return std::nullopt;
    return mapping.moved(text);
}

// A card's free-form data: strings that name places move, keys stay what the card chose.
base::JsonNode movedPayload(const LibraryPathMapping& mapping, const base::JsonNode& node,
                            bool& changed) {
    if (const std::string* text = node.ifString()) {
        std::optional<std::string> place = mapping.moved(*text);
        if (!place || *place == *text) return node;
        changed = true;
        return base::JsonNode(std::move(*place));
    }
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const auto& element : *elements)
            out.push_back(movedPayload(mapping, element, changed));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        base::JsonObject out = *object;
        for (std::size_t i = 0; i < out.size(); ++i)
            out.valueAt(i) = movedPayload(mapping, out.valueAt(i), changed);
        return base::JsonNode(std::move(out));
    }
    return node;
}

// The fields of the events that hold places, rebuilt with those places moved; nothing when
// the event is malformed (such a line is no entry and is kept as it was) or nothing moved.
std::optional<base::JsonObject> movedEvent(const LibraryPathMapping& mapping, std::string_view name,
                                           const base::JsonObject& fields) {
    bool changed = false;
    base::JsonObject out;
    auto url = [&](std::string_view key) -> bool {
        const std::string* text = textAt(fields, key);
        if (!text) return false;
        std::optional<std::string> place = movedUrl(mapping, *text);
        changed = changed || (place && *place != *text);
        out.set(std::string(key), base::JsonNode(place ? std::move(*place) : *text));
        return true;
    };
    auto text = [&](std::string_view key) -> bool {
        const std::string* value = textAt(fields, key);
        if (!value) return false;
        out.set(std::string(key), base::JsonNode(*value));
        return true;
    };
    if (name == "user") {
        const base::JsonNode* attachments = fields.find("attachments");
        const auto* list = attachments ? attachments->ifArray() : nullptr;
        if (!list || !text("text")) return std::nullopt;
        base::JsonNode::Array moved;
        moved.reserve(list->size());
        for (const base::JsonNode& element : *list) {
            const std::string* link = element.ifString();
            if (!link) return std::nullopt;
            std::optional<std::string> place = movedUrl(mapping, *link);
            changed = changed || (place && *place != *link);
            moved.emplace_back(place ? std::move(*place) : *link);
        }
        out.set("attachments", base::JsonNode(std::move(moved)));
    } else if (name == "file") {
        if (!url("_0")) return std::nullopt;
    } else if (name == "image") {
        if (!url("_0") || !text("alt")) return std::nullopt;
    } else if (name == "card") {
        const base::JsonNode* payload = fields.find("payload");
        if (!payload || !payload->ifObject() || !text("id") || !text("kind") || !text("state"))
            return std::nullopt;
        out.set("payload", movedPayload(mapping, *payload, changed));
    } else {
        return std::nullopt;
    }
    if (!changed) return std::nullopt;
    return out;
}

// Every string value through the string rule, keys kept: how a JSON line that is no
// conversation entry moves (other logs that share this path, and lines of older forms).
base::JsonNode movedStrings(const LibraryPathMapping& mapping, const base::JsonNode& node) {
    if (const std::string* text = node.ifString()) return base::JsonNode(mapping.string(*text));
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const auto& element : *elements)
            out.push_back(movedStrings(mapping, element));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        base::JsonObject out = *object;
        for (std::size_t i = 0; i < out.size(); ++i)
            out.valueAt(i) = movedStrings(mapping, out.valueAt(i));
        return base::JsonNode(std::move(out));
    }
    return node;
}

// One log line with its places moved, a conversation entry written as the log's writer
// writes one; nothing when nothing in it moved (or an entry's fields are malformed).
std::optional<base::JsonNode> movedEntry(const LibraryPathMapping& mapping,
                                         const base::JsonNode& line) {
    const base::JsonObject* entry = line.ifObject();
    const std::string* time = entry ? textAt(*entry, "time") : nullptr;
    const base::JsonNode* eventNode = entry ? entry->find("event") : nullptr;
    const base::JsonObject* event = eventNode ? eventNode->ifObject() : nullptr;
    const auto when = time ? base::Iso8601::parse(*time, {.allowOffset = true}) : std::nullopt;
    const base::JsonMember* only = nullptr;
    bool single = event != nullptr;
    if (event) {
        for (const base::JsonMember& member : *event) {
            if (std::ranges::find(kEventCases, member.key) == kEventCases.end()) continue;
            if (only) single = false;
            only = &member;
        }
    }
    if (!when || !single || !only || !only->value.ifObject()) {
        base::JsonNode moved = movedStrings(mapping, line);
        if (moved == line) return std::nullopt;
        return moved;
    }
    std::optional<base::JsonObject> fields =
        movedEvent(mapping, only->key, *only->value.ifObject());
    if (!fields) return std::nullopt;

    base::JsonObject moved;
    moved.set(only->key, base::JsonNode(std::move(*fields)));
    base::JsonObject out;
    out.set("event", base::JsonNode(std::move(moved)));
    out.set("time", base::JsonNode(base::Iso8601::format(*when)));
    return base::JsonNode(std::move(out));
}

// A rewritten log is as large as the log, often tens of megabytes, and its buffer is fresh
// memory: filling it page by page costs one fault per 4 KB. Where the system gives huge pages
// on request, asking for them makes that one fault per 2 MB. Only a hint: whatever the answer,
// the buffer is the same.
void preferHugePages(std::string& buffer) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (buffer.capacity() < 8 * kHuge) return;
    const auto first = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (first + buffer.capacity()) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `eachLine` for a log where only lines holding one of `needles` can change: the buffer is
// searched for the needles as a whole, each needle's next occurrence remembered so that no
// byte is searched twice for it, and the runs of lines between candidates are copied in one
// piece. Gives exactly what `eachLine` gives when `line` keeps every other line.
template <class Line>
std::string candidateLines(std::string_view bytes, const std::vector<std::string>& needles,
                           Line&& line) {
    constexpr std::size_t none = std::string_view::npos;
    auto find = [&](const std::string& needle, std::size_t from) -> std::size_t {
        const void* at =
            ::memmem(bytes.data() + from, bytes.size() - from, needle.data(), needle.size());
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data()) : none;
    };
    std::string out;
    out.reserve(bytes.size());
    preferHugePages(out);
    std::vector<std::size_t> next(needles.size());
    for (std::size_t i = 0; i < needles.size(); ++i)
        next[i] = find(needles[i], 0);
    std::size_t position = 0;
    while (position < bytes.size()) {
        std::size_t hit = none;
        for (std::size_t i = 0; i < needles.size(); ++i) {
            if (next[i] != none && next[i] < position) next[i] = find(needles[i], position);
            hit = std::min(hit, next[i]);
        }
        if (hit == none) break;
        const std::size_t before = bytes.rfind('\n', hit);
        const std::size_t start = before == none || before + 1 < position ? position : before + 1;
        const std::size_t end = bytes.find('\n', hit);
        out.append(bytes.substr(position, start - position));
        const std::string_view piece = bytes.substr(start, end == none ? none : end - start);
        if (std::optional<std::string> changed = line(piece)) {
            out += *changed;
        } else {
            out.append(piece);
        }
        if (end == none) return out;
        out.push_back('\n');
        position = end + 1;
    }
    out.append(bytes.substr(std::min(position, bytes.size())));
    return out;
}

// A cheap test that skips the parse of log lines that cannot name a place inside any old
// folder. A place inside a folder spells the folder's last name somewhere in the line, unless
// it is escaped (JSON "\u", URL "%") or reached through an alias; where any of that could
// hide it, or the name could stand for a different spelling, every line is parsed.
class LineFilter {
public:
    explicit LineFilter(const LibraryPathMapping& mapping) {
        for (const auto& pair : mapping.pairs) {
            std::string name = pair.from.lexically_normal().filename().native();
            if (!plain(name, *mapping.aliases)) {
                names_.clear();
                return;
            }
            names_.push_back(std::move(name));
        }
    }

    // Whether the filter can tell anything: otherwise every line must be parsed.
    bool filters() const { return !names_.empty(); }
    // The texts one of which a line that may hold a place contains.
    std::vector<std::string> needles() const {
        std::vector<std::string> all = names_;
        all.emplace_back("%");
        all.emplace_back("\\");
        return all;
    }

private:
    // A name made of characters that no other Unicode spelling stands for ("K" has the
    // Kelvin sign as its equivalent) and that no alias rewrites.
    static bool plain(const std::string& name, const storage::PathAliasTable& aliases) {
        if (name.empty() || name == "." || name == "..") return false;
        for (const unsigned char c : name) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 (c >= 'A' && c <= 'Z' && c != 'K') || c == '-' || c == '_' ||
                                 c == '.' || c == ' ';
            if (!allowed) return false;
        }
        return std::ranges::none_of(aliases.entries, [&](const auto& entry) {
            return entry.alias.find(name) != std::string::npos ||
                   entry.target.find(name) != std::string::npos;
        });
    }

    std::vector<std::string> names_;
};

}  // namespace

LibraryPathMapping::Collision::Collision(std::string key, std::vector<std::string> originalKeys)
    : base::Error(describeCollision(key, originalKeys)),
      key_(std::move(key)),
      originalKeys_(std::move(originalKeys)) {}

std::optional<fs::path> LibraryPathMapping::mapped(const fs::path& url) const {
    for (const Pair& pair : pairs) {
        auto relative = storage::PathAlias::relative(url, pair.from, *aliases);
        if (!relative) continue;
        if (relative->isRoot()) return pair.to;
        return relative->resolved(pair.to);
    }
    return std::nullopt;
}

fs::path LibraryPathMapping::url(const fs::path& url) const {
    if (auto moved = mapped(url)) return std::move(*moved);
    return url;
}

std::optional<std::string> LibraryPathMapping::moved(std::string_view text) const {
    if (text.starts_with("file:")) {
        std::optional<std::string> path = base::FileUrl::pathText(text);
        if (!path) return std::nullopt;
        auto place = mapped(fs::path(*path));
        if (!place) return std::nullopt;
        const bool folder = text.ends_with('/');
        std::string out;
        base::FileUrl::append(out, withoutTrailingSlashes(place->native()), folder);
        return out;
    }
    if (text.starts_with('/')) {
        auto place = mapped(fs::path(text));
        if (!place) return std::nullopt;
        return withoutTrailingSlashes(place->native());
    }
    return std::nullopt;
}

std::string LibraryPathMapping::string(std::string_view text) const {
    // An unmapped path is left exactly as it was, so that a document the move does not
    // concern is never rewritten for a trailing "/".
    if (auto place = moved(text)) return std::move(*place);
    return std::string(text);
}

base::JsonNode LibraryPathMapping::value(const base::JsonNode& node) const {
    if (const std::string* text = node.ifString()) return base::JsonNode(string(*text));
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const auto& element : *elements)
            out.push_back(value(element));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        std::vector<base::JsonMember> members;
        members.reserve(object->size());
        // For each mapped key: where it stands and the key it was before mapping.
        std::unordered_map<std::string, std::pair<std::size_t, std::string>> seen;
        for (const base::JsonMember& member : *object) {
            std::string key = string(member.key);
            base::JsonNode mappedValue = value(member.value);
            auto found = seen.find(key);
            if (found != seen.end()) {
                if (members[found->second.first].value == mappedValue) continue;
                std::vector<std::string> originals{found->second.second, member.key};
                std::ranges::sort(originals);
                throw Collision(std::move(key), std::move(originals));
            }
            seen.emplace(key, std::make_pair(members.size(), member.key));
            members.push_back({std::move(key), std::move(mappedValue)});
        }
        return base::JsonNode(base::JsonObject::fromMembers(std::move(members)));
    }
    return node;
}

std::string LibraryPathMapping::json(std::string_view bytes) const {
    const base::JsonNode decoded = base::JsonReader::parse(bytes);
    const base::JsonNode moved = value(decoded);
    if (moved == decoded) return std::string(bytes);
    std::string text = base::JsonWriter::write(
        moved, base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    text.push_back('\n');
    return text;
}

std::string LibraryPathMapping::history(std::string_view bytes, std::string_view extension) const {
    if (extension == "json") {
        base::JsonNode record;
        try {
            record = base::JsonReader::parse(bytes);
        } catch (const base::JsonError&) {
            return std::string(bytes);
        }
        base::JsonObject* object = record.ifObject();
        if (!object) return std::string(bytes);
        bool changed = false;
        auto remap = [&](base::JsonNode& field) {
            if (const std::string* text = field.ifString()) {
                std::string moved = string(*text);
                if (moved != *text) {
                    field = base::JsonNode(std::move(moved));
                    changed = true;
                }
            }
        };
        if (base::JsonNode* folder = object->find("workingDirectory")) remap(*folder);
        if (base::JsonNode* page = object->find("openPage")) remap(*page);
        if (base::JsonNode* pages = object->find("pages")) {
            if (auto* list = pages->ifArray()) {
                for (auto& page : *list)
                    remap(page);
            }
        }
        if (!changed) return std::string(bytes);
        return base::JsonWriter::write(record, kHistoryWrite);
    }

    const LineFilter filter(*this);
    base::JsonReader reader;
    auto line = [&](std::string_view line) -> std::optional<std::string> {
        std::optional<base::JsonNode> entry = readLine(reader, line);
        if (!entry) return std::nullopt;
        std::optional<base::JsonNode> moved = movedEntry(*this, *entry);
        if (!moved) return std::nullopt;
        return base::JsonWriter::write(*moved, kHistoryWrite);
    };
    if (!filter.filters()) return eachLine(bytes, line);
    return candidateLines(bytes, filter.needles(), line);
}

std::string LibraryPathMapping::jsonLines(std::string_view bytes) const {
    base::JsonReader reader;
    return eachLine(bytes, [&](std::string_view line) -> std::optional<std::string> {
        std::optional<base::JsonNode> entry = readLine(reader, line);
        if (!entry) return std::nullopt;
        base::JsonNode moved = value(*entry);
        if (moved == *entry) return std::nullopt;
        return base::JsonWriter::write(moved, kHistoryWrite);
    });
}

}  // namespace velto::core
