#pragma once

// Internal to the JSON layer: UTF-8 checks shared by the reader and the writer.

#include <cstddef>
#include <string_view>

namespace velto::base::detail {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF, no truncated sequence).
bool isValidUtf8(std::string_view text);

// The offset of the first byte that starts an ill-formed sequence, or npos.
std::size_t firstInvalidUtf8(std::string_view text);

}  // namespace velto::base::detail
