#include "VeltoBase/Json/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::base {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encode(plain), encoded);
        const auto decoded = Base64::decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(text(*decoded), plain);
    }
}

TEST(Base64, EveryByteRoundTrips) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const std::vector<std::uint8_t> part(bytes.begin(),
                                             bytes.begin() + static_cast<long>(length));
        EXPECT_EQ(Base64::decode(Base64::encode(part)), part) << length;
    }
    EXPECT_EQ(Base64::encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, StrictDecoding) {
    for (std::string_view bad : {
             "Zg",     // no padding
             "Zg=",    // short padding
             "Zg===",  // long padding
             "Z===",   // three pads
             "====",
             "Zm9v\n",  // line break
             " Zm9v",   // white space
             "Zm9v Zm9v",
             "Zg==Zm9v",  // padding inside
             "Zm=v",
             "Zh==",  // bits left over by padding are not zero
             "Zm9=",
             "Zm-v",  // URL-safe alphabet
             "Zm_v",
             "Zm9v\x80\x80\x80\x80",
         }) {
        EXPECT_FALSE(Base64::decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace velto::base
