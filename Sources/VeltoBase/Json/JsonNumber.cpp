#include "VeltoBase/Json/JsonNumber.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velto::base {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a JSON number as sign, significant digits (no leading or trailing zeros;
// empty for zero) and the exponent of the last digit. Exponents beyond ±10^15 saturate.
struct Normalised {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
};

Normalised normalise(std::string_view text) {
    Normalised out;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        out.negative = true;
        ++i;
    }
    std::int64_t fractionDigits = 0;
    bool inFraction = false;
    std::int64_t trailingZeros = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            inFraction = true;
            continue;
        }
        if (!isDigit(c)) break;
        if (inFraction) ++fractionDigits;
        if (c == '0') {
            if (!out.digits.empty()) ++trailingZeros;
            continue;
        }
        out.digits.append(static_cast<std::size_t>(trailingZeros), '0');
        trailingZeros = 0;
        out.digits.push_back(c);
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        for (; i < text.size(); ++i) {
            if (exponent < 1'000'000'000'000'000LL) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (out.digits.empty()) {
        out.negative = false;
        return out;
    }
    out.exponent = exponent - fractionDigits + trailingZeros;
    return out;
}

// Plain integers of up to 18 digits, the common case, without the general route.
std::optional<std::int64_t> smallInteger(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (text.size() - i > 18 || i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!isDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value : value;
}

}  // namespace

bool isJsonNumberText(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    if (i >= n || !isDigit(text[i])) return false;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(text[i]))
            ++i;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (i >= n || !isDigit(text[i])) return false;
        while (i < n && isDigit(text[i]))
            ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= n || !isDigit(text[i])) return false;
        while (i < n && isDigit(text[i]))
            ++i;
    }
    return i == n;
}

JsonNumber::JsonNumber(std::int64_t value) : text_(fmt::format("{}", value)) {}

JsonNumber::JsonNumber(std::uint64_t value) : text_(fmt::format("{}", value)) {}

std::optional<JsonNumber> JsonNumber::fromText(std::string_view text) {
    if (!isJsonNumberText(text)) return std::nullopt;
    return JsonNumber(std::string(text));
}

std::optional<JsonNumber> JsonNumber::fromDouble(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return JsonNumber(fmt::format("{}", value));
}

std::optional<std::int64_t> JsonNumber::toInt64() const {
    if (auto small = smallInteger(text_)) return small;
    const auto decimal = toDecimal();
    if (!decimal) return std::nullopt;
    return decimal->toInt64();
}

std::optional<std::uint64_t> JsonNumber::toUInt64() const {
    if (auto small = smallInteger(text_)) {
        if (*small < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*small);
    }
    const auto decimal = toDecimal();
    if (!decimal) return std::nullopt;
    return decimal->toUInt64();
}

double JsonNumber::toDouble() const {
    double result = 0;
    const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), result);
    if (error == std::errc::result_out_of_range) {
        const Normalised n = normalise(text_);
        const bool overflow =
            !n.digits.empty() && n.exponent + static_cast<std::int64_t>(n.digits.size()) > 0;
        const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return n.negative ? -magnitude : magnitude;
    }
    return result;
}

bool operator==(const JsonNumber& a, const JsonNumber& b) {
    if (a.text_ == b.text_) return true;
    const Normalised na = normalise(a.text_);
    const Normalised nb = normalise(b.text_);
    return na.negative == nb.negative && na.digits == nb.digits && na.exponent == nb.exponent;
}

}  // namespace velto::base
