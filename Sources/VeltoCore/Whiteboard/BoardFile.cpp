#include "VeltoCore/Whiteboard/BoardFile.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {
namespace {

using base::JsonNode;
using base::JsonObject;

constexpr const char* kInvalidView = "无效视图或重复、空白节点 ID";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The end of an element's closing tag "</script", optional white space and ">", searched
// from `from`; npos when there is none.
std::pair<std::size_t, std::size_t> closingScript(std::string_view html, std::size_t from) {
    for (std::size_t at = html.find('<', from); at != std::string_view::npos;
         at = html.find('<', at + 1)) {
        if (!startsWithIgnoringCase(html, at, "</script")) continue;
        std::size_t end = at + 8;
        while (end < html.size() && isSpace(html[end]))
            ++end;
        if (end < html.size() && html[end] == '>') return {at, end + 1};
    }
    return {std::string_view::npos, std::string_view::npos};
}

// Whether the attribute text names id="velto-board".
bool isPayload(std::string_view attributes) {
    std::size_t at = 0;
    while (at < attributes.size()) {
        if (isSpace(attributes[at]) || attributes[at] == '/' || attributes[at] == '=' ||
            attributes[at] == '>') {
            ++at;
            continue;
        }
        // A name starts the text or follows white space.
        if (at > 0 && !isSpace(attributes[at - 1])) {
            ++at;
            continue;
        }
        const std::size_t nameStart = at;
        while (at < attributes.size() && !isSpace(attributes[at]) && attributes[at] != '=' &&
               attributes[at] != '/' && attributes[at] != '>') {
            ++at;
        }
        std::string name(attributes.substr(nameStart, at - nameStart));
        std::transform(name.begin(), name.end(), name.begin(), lower);
        std::size_t look = at;
        while (look < attributes.size() && isSpace(attributes[look]))
            ++look;
        if (look >= attributes.size() || attributes[look] != '=') continue;
        ++look;
        while (look < attributes.size() && isSpace(attributes[look]))
            ++look;
        std::string_view value;
        if (look < attributes.size() && (attributes[look] == '"' || attributes[look] == '\'')) {
            const char quote = attributes[look];
            const std::size_t close = attributes.find(quote, look + 1);
            if (close == std::string_view::npos) return false;
            value = attributes.substr(look + 1, close - look - 1);
            at = close + 1;
        } else {
            const std::size_t start = look;
            while (look < attributes.size() && !isSpace(attributes[look]) &&
                   attributes[look] != '>') {
                ++look;
            }
            value = attributes.substr(start, look - start);
            at = look;
        }
        if (name == "id" && value == "velto-board") return true;
    }
    return false;
}

std::string_view payloadOf(std::string_view html) {
    std::optional<std::string_view> payload;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        if (html.compare(at, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        if (!startsWithIgnoringCase(html, at, "<script") ||
            (at + 7 < html.size() && isWordCharacter(html[at + 7]))) {
            ++at;
            continue;
        }
        // The attribute text: a ">" counts only outside quoted sections.
        std::size_t cursor = at + 7;
        char quote = 0;
        while (cursor < html.size()) {
            const char c = html[cursor];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++cursor;
        }
        if (cursor >= html.size()) break;
        const std::string_view attributes = html.substr(at + 7, cursor - at - 7);
        const auto [contentEnd, elementEnd] = closingScript(html, cursor + 1);
        if (contentEnd == std::string_view::npos) break;
        if (isPayload(attributes)) {
            if (payload) {
                throw BoardFile::Error(BoardFile::Error::Kind::duplicatePayload, {});
            }
            payload = html.substr(cursor + 1, contentEnd - cursor - 1);
        }
        at = elementEnd;
    }
    if (!payload) throw BoardFile::Error(BoardFile::Error::Kind::missingPayload, {});
    return *payload;
}

[[noreturn]] void invalid(std::string message) {
    throw BoardFile::Error(BoardFile::Error::Kind::invalidDocument, std::move(message));
}

const JsonNode& required(const JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) invalid("missing \"" + std::string(key) + "\"");
    return *node;
}

// A number member; nothing when it is absent or null.
std::optional<double> optionalNumber(const JsonObject& object, std::string_view key) {
    const JsonNode* node = object.findPresent(key);
    if (node == nullptr) return std::nullopt;
    if (!node->isNumber()) invalid("\"" + std::string(key) + "\" is no number");
    return node->asNumber().toDouble();
}

JsonObject extras(const JsonObject& object, const std::set<std::string_view>& known) {
    std::vector<base::JsonMember> kept;
    for (const auto& member : object) {
        if (!known.contains(member.key)) kept.push_back(member);
    }
    return JsonObject::fromMembers(std::move(kept));
}

WhiteboardDocument decode(const JsonNode& root) {
    if (!root.isObject()) invalid("the document is no object");
    const JsonObject& envelope = root.asObject();
    WhiteboardDocument document;
    const JsonNode& version = required(envelope, "version");
    const auto versionNumber = version.isNumber() ? version.asNumber().toInt64() : std::nullopt;
    if (!versionNumber) invalid("\"version\" is no integer");
    document.version = *versionNumber;
    const JsonNode& name = required(envelope, "name");
    if (!name.isString()) invalid("\"name\" is no string");
    document.name = name.asString();
    const JsonNode& board = required(envelope, "board");
    if (!board.isObject()) invalid("\"board\" is no object");
    const JsonNode& nodes = required(board.asObject(), "nodes");
    if (!nodes.isArray()) invalid("\"nodes\" is no array");
    std::set<std::string> ids;
    for (const JsonNode& node : nodes.asArray()) {
        if (!node.isObject()) invalid("a node is no object");
        const JsonNode* id = node.findPresent("id");
        if (id == nullptr || !id->isString()) invalid("a node has no id");
        if (id->asString().empty() || !ids.insert(id->asString()).second) invalid(kInvalidView);
        document.nodes.push_back(node);
    }
    if (const JsonNode* view = board.asObject().findPresent("view")) {
        if (!view->isObject()) invalid("\"view\" is no object");
        document.panX = optionalNumber(view->asObject(), "x").value_or(0);
        document.panY = optionalNumber(view->asObject(), "y").value_or(0);
        document.zoom = optionalNumber(view->asObject(), "z").value_or(1);
        document.viewExtra = extras(view->asObject(), {"x", "y", "z"});
    }
    if (!std::isfinite(document.zoom) || document.zoom <= 0 || !std::isfinite(document.panX) ||
        !std::isfinite(document.panY)) {
        invalid(kInvalidView);
    }
    document.zoom = std::clamp(document.zoom, 0.02, 32.0);
    document.envelopeExtra = extras(envelope, {"version", "name", "board"});
    document.extra = extras(board.asObject(), {"nodes", "view"});
    return document;
}

}  // namespace

WhiteboardDocument WhiteboardDocument::empty(std::string name) {
    WhiteboardDocument document;
    document.name = std::move(name);
    document.extra.set("version", JsonNode(1));
    return document;
}

BoardFile::Error::Error(Kind kind, std::string message, std::int64_t version)
    : base::Error("board file: " + message),
      kind_(kind),
      message_(std::move(message)),
      version_(version) {}

WhiteboardDocument BoardFile::parse(std::string_view html) {
    const std::string_view payload = payloadOf(html);
    JsonNode root;
    try {
        root = base::JsonReader::parse(payload);
    } catch (const base::JsonError& error) {
        invalid(error.what());
    }
    WhiteboardDocument document = decode(root);
    if (document.version != 1) {
        throw Error(Error::Kind::unsupportedVersion, "unsupported version", document.version);
    }
    return document;
}

WhiteboardDocument BoardFile::parseBytes(std::string_view bytes) {
    if (!base::isValidUtf8(bytes)) throw Error(Error::Kind::invalidUTF8, "not UTF-8");
    return parse(bytes);
}

}  // namespace velto::core
