#pragma once

// Base64 with the standard alphabet and padding (RFC 4648 section 4).
//
// Decoding is strict: the length must be a multiple of four, "=" may only pad the last
// group (one or two of them), every other character must be in the alphabet (no white
// space, no line breaks, no URL-safe letters), and the bits that padding leaves over must
// be zero, so every byte string has exactly one text and bad input is reported, not
// repaired.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::base {

class Base64 {
public:
    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view bytes);
    // Nothing when the text is not canonical padded Base64.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

}  // namespace velto::base
