#include "VeltoCore/Editor/EditorFiles.hpp"

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::vector<std::uint8_t> EditorFiles::json(const BubbleMeta& meta) {
    return bytes(meta.encoded());
}

std::vector<std::uint8_t> EditorFiles::json(const BubbleOrigin& origin) {
    return bytes(origin.prettyJson());
}

std::vector<std::uint8_t> EditorFiles::json(const base::JsonNode& value) {
    std::string text = base::JsonWriter::write(
        value, base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    text.push_back('\n');
    return bytes(text);
}

}  // namespace velto::core
