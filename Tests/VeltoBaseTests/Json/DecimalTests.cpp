#include "VeltoBase/Json/Decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace velto::base {
namespace {

Decimal dec(std::string_view text) {
    auto parsed = Decimal::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Decimal());
}

TEST(Decimal, CanonicalTextTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0"},
        {"-0", "0"},
        {"0.000", "0"},
        {"0e999999999999999999", "0"},
        {"1", "1"},
        {"1.0", "1"},
        {"1.10", "1.1"},
        {"-1.5", "-1.5"},
        {"0.001", "0.001"},
        {"1e3", "1000"},
        {"1E+3", "1000"},
        {"12.5e-1", "1.25"},
        {"1e30", "1000000000000000000000000000000"},
        {"1e39", "1000000000000000000000000000000000000000"},
        {"1e40", "1e+40"},
        {"1.5e39", "1500000000000000000000000000000000000000"},
        {"-1.25e41", "-1.25e+41"},
        {"1e-40", "0.0000000000000000000000000000000000000001"},
        {"1.25e-45", "1.25e-45"},
        {"1e400", "1e+400"},
        {"123456789012345678901234567890.12345678", "123456789012345678901234567890.12345678"},
        {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
        // Trailing zeros beyond 38 digits carry no information and are exact.
        {"100000000000000000000000000000000000000000000", "1e+44"},
        {"0.10000000000000000000000000000000000000000000000", "0.1"},
        {"12345678901234567890123", "12345678901234567890123"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(dec(input).toString(), expected) << input;
        // The printed form reads back to the same value.
        EXPECT_EQ(dec(dec(input).toString()), dec(input)) << input;
    }
}

TEST(Decimal, RejectsWhatIsNotAJsonNumber) {
    for (std::string_view text : {"", "-", "+1", "01", "-01", "1.", ".5", "1e", "1e+", "0x10", " 1",
                                  "1 ", "NaN", "inf", "1.5.2", "1e5.5", "١"}) {
        const auto parsed = Decimal::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), DecimalParseError::syntax) << text;
    }
}

TEST(Decimal, MoreThan38SignificantDigitsFailOrRound) {
    const std::string digits39 = "123456789012345678901234567890123456789";
    EXPECT_EQ(Decimal::parse(digits39).error(), DecimalParseError::tooManyDigits);
    // 38 digits are kept, the 39th (9) rounds up.
    EXPECT_EQ(Decimal::parse(digits39, DecimalRounding::nearestEven)->toString(),
              "123456789012345678901234567890123456790");
    // Ties go to even.
    EXPECT_EQ(
        Decimal::parse("10000000000000000000000000000000000000.5", DecimalRounding::nearestEven)
            ->toString(),
        "10000000000000000000000000000000000000");
    EXPECT_EQ(
        Decimal::parse("10000000000000000000000000000000000001.5", DecimalRounding::nearestEven)
            ->toString(),
        "10000000000000000000000000000000000002");
    // A tie with anything non-zero after it rounds up.
    EXPECT_EQ(
        Decimal::parse("10000000000000000000000000000000000000.50001", DecimalRounding::nearestEven)
            ->toString(),
        "10000000000000000000000000000000000001");
    // Rounding all nines carries into a new digit.
    EXPECT_EQ(
        Decimal::parse("999999999999999999999999999999999999999", DecimalRounding::nearestEven)
            ->toString(),
        "1000000000000000000000000000000000000000");
}

TEST(Decimal, ExponentOutOfRange) {
    EXPECT_EQ(Decimal::parse("1e2147483648").error(), DecimalParseError::exponentOutOfRange);
    EXPECT_EQ(Decimal::parse("1e-2147483649").error(), DecimalParseError::exponentOutOfRange);
    EXPECT_EQ(Decimal::parse("1e99999999999999999999999").error(),
              DecimalParseError::exponentOutOfRange);
    EXPECT_TRUE(Decimal::parse("1e2147483647").has_value());
    EXPECT_TRUE(Decimal::parse("1e-2147483648").has_value());
}

TEST(Decimal, EqualityAndHashByValue) {
    const std::vector<std::vector<std::string>> classes = {
        {"1", "1.0", "1.00", "1e0", "10e-1", "0.1e1", "100e-2"},
        {"0", "-0", "0.0", "-0.0e5", "0e-7"},
        {"-1.5", "-15e-1", "-1.50"},
        {"12345678901234567890123", "1.2345678901234567890123e22"},
        {"0.1"},
        {"1e400", "10e399"},
    };
    std::unordered_set<Decimal> seen;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const Decimal first = dec(classes[i][0]);
        for (const std::string& text : classes[i]) {
            EXPECT_EQ(dec(text), first) << text;
            EXPECT_EQ(std::hash<Decimal>{}(dec(text)), std::hash<Decimal>{}(first)) << text;
        }
        for (std::size_t j = 0; j < classes.size(); ++j) {
            if (j != i) {
                EXPECT_NE(first, dec(classes[j][0])) << classes[i][0];
            }
        }
        seen.insert(first);
    }
    EXPECT_EQ(seen.size(), classes.size());
}

TEST(Decimal, Ordering) {
    const std::vector<std::string> ascending = {"-1e400", "-100",  "-1.5", "-1",   "-0.001", "0",
                                                "1e-400", "0.001", "0.01", "0.1",  "1",      "1.5",
                                                "10",     "99.99", "100",  "1e38", "1e400"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(dec(ascending[i]) <=> dec(ascending[j]), i <=> j)
                << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(Decimal, IntegerConversions) {
    EXPECT_EQ(Decimal::fromInt64(std::numeric_limits<std::int64_t>::min()).toString(),
              "-9223372036854775808");
    EXPECT_EQ(dec("-9223372036854775808").toInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(dec("9223372036854775807").toInt64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(dec("9223372036854775808").toInt64(), std::nullopt);
    EXPECT_EQ(dec("9223372036854775808").toUInt64(), 9223372036854775808ULL);
    EXPECT_EQ(dec("18446744073709551616").toUInt64(), std::nullopt);
    EXPECT_EQ(dec("1e2").toInt64(), 100);
    EXPECT_EQ(dec("1.0").toInt64(), 1);
    EXPECT_EQ(dec("1.5").toInt64(), std::nullopt);
    EXPECT_EQ(dec("-1").toUInt64(), std::nullopt);
    EXPECT_EQ(dec("1e19").toInt64(), std::nullopt);
    EXPECT_EQ(Decimal::fromUInt64(18446744073709551615ULL).toString(), "18446744073709551615");
    EXPECT_EQ(Decimal::fromInt64(-0), Decimal());
}

TEST(Decimal, DoubleConversions) {
    // Shortest round trip.
    EXPECT_EQ(Decimal::fromDouble(0.1)->toString(), "0.1");
    EXPECT_EQ(Decimal::fromDouble(-0.0)->toString(), "0");
    EXPECT_EQ(Decimal::fromDouble(1e300)->toDouble(), 1e300);
    EXPECT_EQ(Decimal::fromDouble(5e-324)->toDouble(), 5e-324);
    EXPECT_EQ(Decimal::fromDouble(std::nan("")), std::nullopt);
    EXPECT_EQ(Decimal::fromDouble(std::numeric_limits<double>::infinity()), std::nullopt);

    // Exact binary values.
    EXPECT_EQ(Decimal::fromDoubleExact(0.5)->toString(), "0.5");
    EXPECT_EQ(Decimal::fromDoubleExact(3.0)->toString(), "3");
    EXPECT_EQ(Decimal::fromDoubleExact(std::ldexp(1.0, 100))->toString(),
              "1267650600228229401496703205376");
    EXPECT_EQ(Decimal::fromDoubleExact(1e22)->toString(), "10000000000000000000000");
    EXPECT_EQ(Decimal::fromDoubleExact(0.1), std::nullopt);  // 55 significant digits
    EXPECT_EQ(Decimal::fromDoubleExact(std::ldexp(1.0, 200)), std::nullopt);

    EXPECT_EQ(dec("0.5").toDoubleExact(), 0.5);
    EXPECT_EQ(dec("0.1").toDoubleExact(), std::nullopt);
    EXPECT_EQ(dec("0.1").toDouble(), 0.1);
    EXPECT_EQ(dec("1e400").toDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(dec("-1e400").toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(dec("1e-400").toDouble(), 0.0);
    EXPECT_EQ(dec("-1e-2147483648").toDouble(), 0.0);
    EXPECT_EQ(dec("1e2147483647").toDouble(), std::numeric_limits<double>::infinity());
}

TEST(Decimal, FromParts) {
    EXPECT_EQ(Decimal::fromParts(true, 1500, -3)->toString(), "-1.5");
    EXPECT_EQ(Decimal::fromParts(true, 0, 7)->toString(), "0");
    Decimal::Mantissa tooLarge = 1;
    for (int i = 0; i < 38; ++i)
        tooLarge *= 10;
    EXPECT_EQ(Decimal::fromParts(false, tooLarge, 0), std::nullopt);
    EXPECT_TRUE(Decimal::fromParts(false, tooLarge - 1, 0).has_value());
    EXPECT_EQ(Decimal::fromParts(false, 10, INT32_MAX), std::nullopt);
    EXPECT_EQ(-dec("2.5"), dec("-2.5"));
    EXPECT_EQ(-Decimal(), Decimal());
}

}  // namespace
}  // namespace velto::base
