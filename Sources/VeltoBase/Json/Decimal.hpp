#pragma once

// An exact base-10 number: sign × mantissa × 10^exponent, with a mantissa of at most
// 38 decimal digits.
//
// Values are kept normalised (no trailing zeros in the mantissa, zero is +0 with
// exponent 0), so equality, ordering and hashing are by numeric value:
// 1 == 1.0 == 1.00 == 1e0 and -0 == 0.
//
// Text form (`toString`): plain decimal notation as long as it stays short — at most 40
// digits before the point or after it ("1", "-1.5", "0.001",
// "1000000000000000000000000000000" for 1e30) — and otherwise a mantissa with one digit
// before the point and a signed exponent ("1e+41", "-1.25e-45"). Both forms are JSON
// numbers and read back to the same value.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

enum class DecimalParseError {
    syntax,              // not a JSON number
    tooManyDigits,       // more than 38 significant digits and rounding was not asked for
    exponentOutOfRange,  // the exponent does not fit
};

enum class DecimalRounding {
    exact,        // refuse a number that needs more than 38 significant digits
    nearestEven,  // round it to 38 digits, ties to even
};

class Decimal {
public:
    using Mantissa = unsigned __int128;
    static constexpr int maxDigits = 38;
    static constexpr std::int32_t minExponent = INT32_MIN;
    static constexpr std::int32_t maxExponent = INT32_MAX;

    // Zero.
    constexpr Decimal() = default;

    static Decimal fromInt64(std::int64_t value);
    static Decimal fromUInt64(std::uint64_t value);
    // (-1)^negative × mantissa × 10^exponent; nothing when the mantissa has more than
    // 38 digits or the normalised exponent does not fit.
    static std::optional<Decimal> fromParts(bool negative, Mantissa mantissa,
                                            std::int64_t exponent);

    // Parses JSON number text ("-12.5e3"); nothing else is accepted (no spaces, no "+",
    // no leading zeros, no "inf").
    static std::expected<Decimal, DecimalParseError> parse(
        std::string_view text, DecimalRounding rounding = DecimalRounding::exact);

    // The shortest decimal that reads back as the same double (what a JSON writer prints
    // for it: 0.1 for the double nearest to 0.1). Nothing for NaN and infinities.
    static std::optional<Decimal> fromDouble(double value);
    // The double's exact binary value, when it fits in 38 digits (0.5, 3, 2^100 do;
    // the double nearest to 0.1 does not). Nothing for NaN and infinities.
    static std::optional<Decimal> fromDoubleExact(double value);

    // The value as an integer, when it is one and fits.
    std::optional<std::int64_t> toInt64() const;
    std::optional<std::uint64_t> toUInt64() const;
    // The nearest double (±infinity beyond its range, ±0 below it).
    double toDouble() const;
    // The double with exactly this value, when there is one.
    std::optional<double> toDoubleExact() const;

    std::string toString() const;

    bool isZero() const { return mantissa_ == 0; }
    bool isNegative() const { return negative_; }
    bool isInteger() const { return exponent_ >= 0; }
    Mantissa mantissa() const { return mantissa_; }
    std::int32_t exponent() const { return exponent_; }
    // Number of digits of the mantissa (1 for zero).
    int digitCount() const;

    Decimal operator-() const;

    friend bool operator==(const Decimal&, const Decimal&) = default;
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

    std::size_t hash() const;

private:
    constexpr Decimal(bool negative, Mantissa mantissa, std::int32_t exponent)
        : mantissa_(mantissa), exponent_(exponent), negative_(negative) {}

    Mantissa mantissa_ = 0;
    std::int32_t exponent_ = 0;
    bool negative_ = false;
};

}  // namespace velto::base

template <>
struct std::hash<velto::base::Decimal> {
    std::size_t operator()(const velto::base::Decimal& value) const noexcept {
        return value.hash();
    }
};
