#include "VeltoCore/Editor/EditorRunScript.hpp"

#include <algorithm>

namespace velto::core {

namespace {

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EditorRunScript::data(
    std::optional<std::string_view> script) {
    if (!script || isBlank(*script)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(script->size() + kShebang.size() + 2);
    if (!script->starts_with("#!")) {
        bytes.insert(bytes.end(), kShebang.begin(), kShebang.end());
        bytes.push_back('\n');
    }
    bytes.insert(bytes.end(), script->begin(), script->end());
    if (!script->ends_with('\n')) bytes.push_back('\n');
    return bytes;
}

}  // namespace velto::core
