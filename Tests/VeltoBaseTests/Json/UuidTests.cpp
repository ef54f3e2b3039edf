#include "VeltoBase/Json/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace velto::base {
namespace {

TEST(Uuid, RandomVersion4InUpperCase) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_EQ(uuid.version(), 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        const std::string text = uuid.uuidString();
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(text[k], '-');
            } else {
                EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') ||
                            (text[k] >= 'A' && text[k] <= 'F'))
                    << text;
            }
        }
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, NonSecretIdsAreVersion4AndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::randomNonSecret();
        EXPECT_EQ(id.version(), 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Uuid, TextInEitherCase) {
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const auto fromUpper = Uuid::parse(upper);
    ASSERT_TRUE(fromUpper.has_value());
    EXPECT_EQ(Uuid::parse(lower), fromUpper);
    EXPECT_EQ(Uuid::parse("e621E1F8-c36c-495A-93fc-0C247a3e6e5F"), fromUpper);
    EXPECT_EQ(fromUpper->uuidString(), upper);
    EXPECT_EQ(fromUpper->lowercaseString(), lower);
    EXPECT_EQ(fromUpper->toString(Uuid::LetterCase::lower), lower);
    EXPECT_EQ(fromUpper->bytes()[0], 0xE6);
    EXPECT_EQ(fromUpper->bytes()[15], 0x5F);
}

TEST(Uuid, StrictForm) {
    for (std::string_view text : {
             "",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // short
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // long
             "E621E1F8C36C495A93FC0C247A3E6E5F",        // no hyphens
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
             "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
             "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",  // hyphen moved
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",  // not hex
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",
             "E621E1F8_C36C-495A-93FC-0C247A3E6E5F",
         }) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(Uuid, OrderAndNil) {
    const Uuid nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.uuidString(), "00000000-0000-0000-0000-000000000000");
    const Uuid a = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
    const Uuid b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
    const Uuid c = *Uuid::parse("01000000-0000-0000-0000-000000000000");
    EXPECT_LT(nil, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    const std::set<Uuid> ordered = {c, a, b, nil};
    EXPECT_EQ(*ordered.begin(), nil);
    EXPECT_EQ(*ordered.rbegin(), c);
    EXPECT_NE(std::hash<Uuid>{}(a), std::hash<Uuid>{}(b));
}

}  // namespace
}  // namespace velto::base
