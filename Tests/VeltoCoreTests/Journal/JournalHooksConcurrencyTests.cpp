#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Point = JournalTestHooks::Point;

TEST(JournalHooksConcurrency, PointsFireWhileTheHandlerIsArmedAndDisarmed) {
    JournalTestHooks hooks;
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> firing;
    for (int t = 0; t < 4; ++t) {
        firing.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i)
                hooks.fire(i % 2 ? Point::started(t) : Point::copied("entry"));
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // A handler that rearms the hooks from inside its own call must not deadlock.
        hooks.setHandler([&](const Point&) {
            seen.fetch_add(1);
            hooks.setValidation({});
        });
        hooks.setHandler({});
    }
    hooks.setHandler([&](const Point&) { seen.fetch_add(1); });
    while (seen.load() == 0)
        std::this_thread::yield();
    stop = true;
    for (auto& thread : firing)
        thread.join();
    EXPECT_GT(seen.load(), 0);
}

TEST(JournalHooksConcurrency, ReadersSeeTheOldOrTheNewLocationOnly) {
    JournalDirectory directory("/s/a/journal");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const fs::path location = directory.location();
                if (location != "/s/a/journal" && location != "/s/b/journal") wrong.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 5000; ++round) {
        directory.relocate(round % 2 ? "/s/b" : "/s/a", round % 2 ? "/s/a" : "/s/b");
    }
    stop = true;
    for (auto& thread : readers)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(JournalHooksConcurrency, ConcurrentTasksSeeOnlyTheirOwnReadingHook) {
    constexpr int kTasks = 8;
    std::atomic<int> foreign{0};
    std::vector<base::Task<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([t, &foreign] {
            const fs::path mine = "/task/" + std::to_string(t);
            auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
                [&foreign, mine](const fs::path& url) {
                    if (url != mine) foreign.fetch_add(1);
                });
            JournalTestHooks::reading().withValue(hook, [&] {
                for (int i = 0; i < 200; ++i)
                    JournalTestHooks::consultReading(mine);
            });
        });
    }
    for (auto& task : tasks)
        task.get();
    EXPECT_EQ(foreign.load(), 0);
}

}  // namespace
}  // namespace velto::core
