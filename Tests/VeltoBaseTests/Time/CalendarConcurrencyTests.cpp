#include "VeltoBase/Time/Calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace velto::base {
namespace {

using namespace std::chrono;

TEST(CalendarConcurrency, OneCalendarServesManyThreads) {
    const Calendar newYork("America/New_York");
    const Calendar shanghai = Calendar::shanghai();
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const Instant after = Instant(sys_days(2025y / January / 1)) + hours(t * 200 + i);
                const auto a = newYork.nextDate(after, {.hour = 2, .minute = 30, .second = 0});
                const auto b = shanghai.nextDate(after, {.hour = 9, .minute = 0, .second = 0});
                if (!a || *a <= after || newYork.components(*a).hour != 2) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                if (!b || *b <= after || shanghai.components(*b).hour != 9) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                const Calendar copy = newYork;  // copies share the zone
                if (copy.dayInterval(after).end <= after) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velto::base
