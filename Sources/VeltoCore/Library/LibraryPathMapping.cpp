#include "VeltoCore/Library/LibraryPathMapping.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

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

base::JsonNode LibraryPathMapping::stringValues(const base::JsonNode& node) const {
    if (const std::string* text = node.ifString()) return base::JsonNode(string(*text));
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const auto& element : *elements)
            out.push_back(stringValues(element));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        base::JsonObject out = *object;
        for (std::size_t i = 0; i < out.size(); ++i)
            out.valueAt(i) = stringValues(out.valueAt(i));
        return base::JsonNode(std::move(out));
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

    base::JsonReader reader;
    return eachLine(bytes, [&](std::string_view line) -> std::optional<std::string> {
        std::optional<base::JsonNode> entry = readLine(reader, line);
        if (!entry) return std::nullopt;
        base::JsonNode moved = stringValues(*entry);
        if (moved == *entry) return std::nullopt;
        return base::JsonWriter::write(moved, kHistoryWrite);
    });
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
