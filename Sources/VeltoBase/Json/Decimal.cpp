#include "VeltoBase/Json/Decimal.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velto::base {

namespace {

using Mantissa = Decimal::Mantissa;

constexpr Mantissa pow10(int n) {
    Mantissa value = 1;
    for (int i = 0; i < n; ++i)
        value *= 10;
    return value;
}

constexpr Mantissa kLimit = pow10(Decimal::maxDigits);  // one more than the largest mantissa

int countDigits(Mantissa value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The mantissa in decimal, most significant digit first.
std::string mantissaDigits(Mantissa value) {
    char buffer[40];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, end);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The pieces of a JSON number, checked against the grammar
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
struct NumberText {
    bool negative = false;
    std::string_view integer;
    std::string_view fraction;
    std::int64_t exponent = 0;  // saturated far beyond any representable exponent
};

constexpr std::int64_t kExponentSaturation = 1'000'000'000'000'000LL;

std::optional<NumberText> splitNumber(std::string_view text) {
    NumberText out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') {
        out.negative = true;
        ++i;
    }
    const std::size_t intStart = i;
    if (i >= n || !isDigit(text[i])) return std::nullopt;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(text[i]))
            ++i;
    }
    out.integer = text.substr(intStart, i - intStart);
    if (i < n && text[i] == '.') {
        ++i;
        const std::size_t fracStart = i;
        while (i < n && isDigit(text[i]))
            ++i;
        if (i == fracStart) return std::nullopt;
        out.fraction = text.substr(fracStart, i - fracStart);
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            negativeExponent = text[i] == '-';
            ++i;
        }
        const std::size_t expStart = i;
        std::int64_t exponent = 0;
        while (i < n && isDigit(text[i])) {
            if (exponent < kExponentSaturation) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == expStart) return std::nullopt;
        out.exponent = negativeExponent ? -exponent : exponent;
    }
    if (i != n) return std::nullopt;
    return out;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

Decimal Decimal::fromInt64(std::int64_t value) {
    const bool negative = value < 0;
    // Negating through unsigned arithmetic keeps INT64_MIN well-defined.
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    Decimal result = fromUInt64(magnitude);
    result.negative_ = negative && magnitude != 0;
    return result;
}

Decimal Decimal::fromUInt64(std::uint64_t value) {
    return *fromParts(false, value, 0);
}

std::optional<Decimal> Decimal::fromParts(bool negative, Mantissa mantissa, std::int64_t exponent) {
    if (mantissa >= kLimit) return std::nullopt;
    if (mantissa == 0) return Decimal();
    while (mantissa % 10 == 0) {
        mantissa /= 10;
        ++exponent;
    }
    if (exponent < minExponent || exponent > maxExponent) return std::nullopt;
    return Decimal(negative, mantissa, static_cast<std::int32_t>(exponent));
}

std::expected<Decimal, DecimalParseError> Decimal::parse(std::string_view text,
                                                         DecimalRounding rounding) {
    const std::optional<NumberText> parts = splitNumber(text);
    if (!parts) return std::unexpected(DecimalParseError::syntax);

    const std::string_view integer = parts->integer;
    const std::string_view fraction = parts->fraction;
    const std::size_t total = integer.size() + fraction.size();
    auto digitAt = [&](std::size_t k) {
        return k < integer.size() ? integer[k] : fraction[k - integer.size()];
    };

    std::size_t first = 0;
    while (first < total && digitAt(first) == '0')
        ++first;
    if (first == total) return Decimal();
    std::size_t last = total - 1;
    while (digitAt(last) == '0')
        --last;

    const std::size_t significant = last - first + 1;
    std::int64_t exponent = parts->exponent - static_cast<std::int64_t>(fraction.size()) +
                            static_cast<std::int64_t>(total - 1 - last);

    Mantissa mantissa = 0;
    const std::size_t kept = std::min<std::size_t>(significant, maxDigits);
    for (std::size_t k = first; k < first + kept; ++k) {
        mantissa = mantissa * 10 + static_cast<unsigned>(digitAt(k) - '0');
    }
    if (significant > static_cast<std::size_t>(maxDigits)) {
        if (rounding == DecimalRounding::exact) {
            return std::unexpected(DecimalParseError::tooManyDigits);
        }
        exponent += static_cast<std::int64_t>(significant - maxDigits);
        const int next = digitAt(first + maxDigits) - '0';
        // `last` holds a non-zero digit; anything after the first dropped digit is sticky.
        const bool sticky = last > first + maxDigits;
        if (next > 5 || (next == 5 && (sticky || (mantissa & 1) != 0))) {
            ++mantissa;
            if (mantissa == kLimit) {
                mantissa /= 10;
                ++exponent;
            }
        }
    }
    const std::optional<Decimal> result = fromParts(parts->negative, mantissa, exponent);
    if (!result) return std::unexpected(DecimalParseError::exponentOutOfRange);
    return *result;
}

std::optional<Decimal> Decimal::fromDouble(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // fmt prints the shortest text that reads back as the same double.
    const std::string text = fmt::format("{}", value);
    const auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::optional<Decimal> Decimal::fromDoubleExact(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    if (value == 0) return Decimal();
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    // value = m × 2^e; make m odd so the decimal form below has no redundant factor.
    const int shift = std::countr_zero(m);
    m >>= shift;
    e += shift;
    if (e >= 0) {
        // m × 2^e = (m / 5^k) × 2^(e-k) × 10^k, k the factors of five that m offers.
        int k = 0;
        while (k < e && m % 5 == 0) {
            m /= 5;
            ++k;
        }
        const int width = 64 - std::countl_zero(m);
        if (width + (e - k) > 127) return std::nullopt;
        const Mantissa mantissa = static_cast<Mantissa>(m) << (e - k);
        return fromParts(negative, mantissa, k);
    }
    // m × 2^e = m × 5^-e × 10^e.
    Mantissa mantissa = m;
    for (int i = 0; i < -e; ++i) {
        if (mantissa > (kLimit - 1) / 5) return std::nullopt;
        mantissa *= 5;
    }
    return fromParts(negative, mantissa, e);
}

std::optional<std::int64_t> Decimal::toInt64() const {
    if (exponent_ < 0) return std::nullopt;
    const Mantissa bound =
        negative_ ? Mantissa{1} << 63 : static_cast<Mantissa>(std::numeric_limits<int64_t>::max());
    Mantissa value = mantissa_;
    for (std::int32_t i = 0; i < exponent_; ++i) {
        if (value > bound / 10) return std::nullopt;
        value *= 10;
    }
    if (value > bound) return std::nullopt;
    if (negative_) {
        return static_cast<std::int64_t>(~static_cast<std::uint64_t>(value) + 1);
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> Decimal::toUInt64() const {
    if (exponent_ < 0 || (negative_ && mantissa_ != 0)) return std::nullopt;
    const Mantissa bound = std::numeric_limits<std::uint64_t>::max();
    Mantissa value = mantissa_;
    for (std::int32_t i = 0; i < exponent_; ++i) {
        if (value > bound / 10) return std::nullopt;
        value *= 10;
    }
    if (value > bound) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

double Decimal::toDouble() const {
    if (mantissa_ == 0) return 0.0;
    const std::string text = toString();
    double result = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error == std::errc::result_out_of_range) {
        const std::int64_t adjusted = static_cast<std::int64_t>(exponent_) + digitCount();
        const double magnitude = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative_ ? -magnitude : magnitude;
    }
    return result;
}

std::optional<double> Decimal::toDoubleExact() const {
    const double value = toDouble();
    if (!std::isfinite(value)) return std::nullopt;
    const std::optional<Decimal> back = fromDoubleExact(value);
    if (!back || *back != *this) return std::nullopt;
    return value;
}

int Decimal::digitCount() const {
    return countDigits(mantissa_);
}

Decimal Decimal::operator-() const {
    if (mantissa_ == 0) return *this;
    return Decimal(!negative_, mantissa_, exponent_);
}

std::string Decimal::toString() const {
    if (mantissa_ == 0) return "0";
    const std::string digits = mantissaDigits(mantissa_);
    const std::int64_t count = static_cast<std::int64_t>(digits.size());
    const std::int64_t exponent = exponent_;
    constexpr std::int64_t kPlainLimit = 40;
    std::string out;
    if (negative_) out.push_back('-');
    if (exponent >= 0 && count + exponent <= kPlainLimit) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent), '0');
        return out;
    }
    if (exponent < 0 && -exponent <= kPlainLimit) {
        const std::int64_t fractionDigits = -exponent;
        if (count > fractionDigits) {
            out.append(digits, 0, static_cast<std::size_t>(count - fractionDigits));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(count - fractionDigits));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(fractionDigits - count), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    const std::int64_t adjusted = exponent + count - 1;
    out += fmt::format("e{}{}", adjusted < 0 ? '-' : '+', adjusted < 0 ? -adjusted : adjusted);
    return out;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.negative_ != b.negative_) {
        return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    std::strong_ordering magnitude = std::strong_ordering::equal;
    if (a.mantissa_ == 0 || b.mantissa_ == 0) {
        magnitude = (a.mantissa_ != 0) <=> (b.mantissa_ != 0);
    } else {
        const int da = a.digitCount();
        const int db = b.digitCount();
        const std::int64_t adjustedA = static_cast<std::int64_t>(a.exponent_) + da;
        const std::int64_t adjustedB = static_cast<std::int64_t>(b.exponent_) + db;
        if (adjustedA != adjustedB) {
            magnitude = adjustedA <=> adjustedB;
        } else {
            // Same magnitude class: align the shorter mantissa; it stays within 38 digits.
            Mantissa ma = a.mantissa_;
            Mantissa mb = b.mantissa_;
            if (da < db) ma *= pow10(db - da);
            if (db < da) mb *= pow10(da - db);
            magnitude = ma <=> mb;
        }
    }
    if (a.negative_) {
        if (magnitude == std::strong_ordering::less) return std::strong_ordering::greater;
        if (magnitude == std::strong_ordering::greater) return std::strong_ordering::less;
    }
    return magnitude;
}

std::size_t Decimal::hash() const {
    std::uint64_t h = mix(static_cast<std::uint64_t>(mantissa_));
    h = mix(h ^ static_cast<std::uint64_t>(mantissa_ >> 64));
    h = mix(h ^ static_cast<std::uint32_t>(exponent_));
    h = mix(h ^ static_cast<std::uint64_t>(negative_));
    return static_cast<std::size_t>(h);
}

}  // namespace velto::base
