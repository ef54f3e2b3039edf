#include "VeltoCore/Journal/ChangeProgress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto::core {
namespace {

ChangeProgress progress(std::int64_t index, std::int64_t count) {
    return ChangeProgress{base::Uuid::random(),
                          ChangeKind::organize,
                          "整理",
                          index,
                          count,
                          std::chrono::system_clock::now(),
                          ChangeInitiator::ai};
}

TEST(ChangeProgress, FractionIsHeldBetweenZeroAndOne) {
    struct Case {
        std::int64_t index;
        std::int64_t count;
        std::optional<double> fraction;
    } cases[] = {
        {0, 0, std::nullopt},
        {0, 1, std::nullopt},
        {1, 1, std::nullopt},
        {3, 4, 0.75},
        {0, 2, 0.0},
        {4, 4, 1.0},
        {5, 4, 1.0},
        {-1, 4, 0.0},
        {std::numeric_limits<std::int64_t>::min(), 2, 0.0},
        {std::numeric_limits<std::int64_t>::max(), 2, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress(c.index, c.count).fraction(), c.fraction) << c.index << "/" << c.count;
    }
}

TEST(ChangeProgress, EqualWhenEveryFieldIs) {
    const ChangeProgress a = progress(1, 3);
    ChangeProgress b = a;
    EXPECT_EQ(a, b);
    b.stepIndex = 2;
    EXPECT_FALSE(a == b);
    b = a;
    b.initiator = ChangeInitiator::user;
    EXPECT_FALSE(a == b);
    b = a;
    b.startedAt += std::chrono::seconds(1);
    EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace velto::core
