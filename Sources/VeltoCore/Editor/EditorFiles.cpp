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
    return bytes(origin.prettyJson());
}

}  // namespace velto::core
