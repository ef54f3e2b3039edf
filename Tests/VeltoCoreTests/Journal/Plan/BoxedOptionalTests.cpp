#include "VeltoCore/Journal/Plan/BoxedOptional.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace velto::core {
namespace {

using Box = BoxedOptional<std::string>;

TEST(BoxedOptional, CopiesOwnTheirValue) {
    Box original = std::string("a");
    Box copy = original;
    *copy += "b";
    EXPECT_EQ(*original, "a");
    EXPECT_EQ(*copy, "ab");

    copy = original;
    EXPECT_EQ(copy, original);
    original->append("c");
    EXPECT_EQ(*copy, "a");

    Box empty;
    copy = empty;
    EXPECT_FALSE(copy);
    copy = copy;
    EXPECT_FALSE(copy.has_value());

    Box moved = std::move(original);
    EXPECT_EQ(*moved, "ac");
}

TEST(BoxedOptional, TakesAndComparesAsStdOptional) {
    Box box;
    box = std::optional<std::string>("x");
    EXPECT_EQ(box, std::string("x"));
    EXPECT_EQ(box, std::optional<std::string>("x"));
    EXPECT_EQ(std::optional<std::string>("x"), box);
    EXPECT_NE(box, std::optional<std::string>());
    box = std::optional<std::string>();
    EXPECT_EQ(box, std::nullopt);
    EXPECT_EQ(box, std::optional<std::string>());
    EXPECT_NE(box, std::string());
    EXPECT_EQ(box.optional(), std::nullopt);

    box = "literal";
    EXPECT_EQ(box.optional(), std::optional<std::string>("literal"));
    box = std::nullopt;
    EXPECT_EQ(box, Box());
    EXPECT_NE(box, Box(std::string()));
    box.emplace(3, 'z');
    EXPECT_EQ(*box, "zzz");
    box.reset();
    EXPECT_FALSE(box);
}

TEST(BoxedOptional, HashesAsStdOptional) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("value")}) {
        std::size_t boxed = 7, plain = 7;
        hashInto(boxed, Box(value));
        hashInto(plain, value);
        EXPECT_EQ(boxed, plain);
    }
}

}  // namespace
}  // namespace velto::core
