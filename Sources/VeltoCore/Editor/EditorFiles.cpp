#include "VeltoCore/Editor/EditorFiles.hpp"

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
    base::JsonWriteOptions options;
    options.pretty = true;
    options.sortedKeys = true;
    options.escapeSlashes = true;
    base::JsonWriter writer(options);
    origin.write(writer);
    std::string text = writer.take();
    text.push_back('\n');
    return bytes(text);
}

}  // namespace velto::core
