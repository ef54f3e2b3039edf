#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"

namespace velto::core {
namespace {

// Many producers at once: nothing is lost below the bound, each producer's events keep their
// order, and waiting from any of them covers what it queued.
TEST(DiagnosticEventsConcurrency, ManyProducersKeepEveryEventInTheirOrder) {
    test::TempDir dir;
    auto events = std::make_shared<DiagnosticEvents>(
        dir / "logs", storage::StorageEnvironment::system(test::realFileSystem()));
    constexpr int kProducers = 8;
    constexpr int kEach = 24;  // 192 events: all fit in the file
    {
        std::vector<base::Task<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p](std::stop_token) {
                for (int i = 0; i < kEach; ++i) {
                    const DiagnosticCode code("turn",
                                              "p" + std::to_string(p) + "_" + std::to_string(i));
                    if (i % 8 == 7) {
                        DiagnosticEvents::contextual.withValue(events, [&] {
                            DiagnosticEvents::current()->record(code);
                            DiagnosticEvents::current()->flush();
                        });
                    } else {
                        events->record(code);
                    }
                }
            });
        }
        for (auto& producer : producers)
            producer.get();
    }
    const auto read = events->snapshot();
    ASSERT_EQ(read.size(), static_cast<std::size_t>(kProducers * kEach));
    std::map<int, int> next;
    for (const DiagnosticEvent& event : read) {
        int p = 0;
        int i = 0;
        ASSERT_EQ(std::sscanf(event.code.c_str(), "turn.p%d_%d", &p, &i), 2) << event.code;
        EXPECT_EQ(i, next[p]++) << event.code;
    }
}

// Producers racing past the bound, with snapshots and the instance's end in between: the
// file keeps exactly the newest 200 and the last producer's final event.
TEST(DiagnosticEventsConcurrency, BurstsPastTheBoundWithReadersAndShutdown) {
    test::TempDir dir;
    const auto file = dir / "logs" / DiagnosticFiles::kEventFileName;
    {
        auto events = std::make_shared<DiagnosticEvents>(
            dir / "logs", storage::StorageEnvironment::system(test::realFileSystem()));
        std::vector<base::Task<void>> tasks;
        for (int p = 0; p < 4; ++p) {
            tasks.emplace_back([&, p](std::stop_token) {
                for (int i = 0; i < 150; ++i) {
                    events->record(DiagnosticCode("journal", "p" + std::to_string(p)));
                }
            });
        }
        tasks.emplace_back([&](std::stop_token) {
            for (int i = 0; i < 5; ++i)
                EXPECT_LE(events->snapshot().size(), 200u);
        });
        for (auto& task : tasks)
            task.get();
        events->record(DiagnosticCode("journal", "last"));
        // The instance ends here with the last event still queued: it is written first.
    }
    const auto read = DiagnosticFiles::events(
        *test::realFileSystem(), file,
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    ASSERT_EQ(read.size(), 200u);
    EXPECT_EQ(read.back().code, "journal.last");
}

}  // namespace
}  // namespace velto::core
