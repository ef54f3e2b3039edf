#pragma once

// A JSON number kept as its exact text.
//
// The reader stores the digits exactly as they were written ("1.10", "1e400", "-0"), so
// a value read and written back keeps every digit, whatever its size; conversions to
// `Decimal`, integers and doubles are made only when asked for. Equality is by exact
// numeric value (1 == 1.0 == 1e0, -0 == 0), for numbers of any size.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/Decimal.hpp"

namespace velto::base {

namespace detail {
// Text already checked against the JSON number grammar (the reader's own path).
struct CheckedNumberText {
    std::string_view text;
};
}  // namespace detail

class JsonNumber {
public:
    // Zero.
    JsonNumber() : text_("0") {}
    explicit JsonNumber(std::int64_t value);
    explicit JsonNumber(std::uint64_t value);
    explicit JsonNumber(const Decimal& value) : text_(value.toString()) {}
    explicit JsonNumber(detail::CheckedNumberText checked) : text_(checked.text) {}

    // The number with exactly this text; nothing when the text is not a JSON number.
    static std::optional<JsonNumber> fromText(std::string_view text);
    // The shortest text that reads back as the same double; nothing for NaN and infinities.
    static std::optional<JsonNumber> fromDouble(double value);

    const std::string& text() const { return text_; }

    std::expected<Decimal, DecimalParseError> toDecimal(
        DecimalRounding rounding = DecimalRounding::exact) const {
        return Decimal::parse(text_, rounding);
    }
    // The value as an integer when it is one (by value: "1.0" and "1e2" are integers) and fits.
    std::optional<std::int64_t> toInt64() const;
    std::optional<std::uint64_t> toUInt64() const;
    // The nearest double (±infinity beyond its range).
    double toDouble() const;

    friend bool operator==(const JsonNumber& a, const JsonNumber& b);

private:
    explicit JsonNumber(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// Whether `text` is a JSON number (-? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?).
bool isJsonNumberText(std::string_view text);

}  // namespace velto::base
