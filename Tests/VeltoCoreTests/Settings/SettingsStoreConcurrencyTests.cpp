#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Settings/SettingsStore.hpp"
#include "VeltoCoreTests/Settings/SettingsStoreTestSupport.hpp"

namespace velto::core {
namespace {

using namespace velto::core::test;

TEST(SettingsStoreConcurrency, ConcurrentUpdatesAllLand) {
    StoreFixture f;
    auto changes = f.store.changes();
    constexpr int kTasks = 8;
    std::vector<base::Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&f, i] {
            f.store.update([i](Settings& s) {
                s.customProviders.push_back(provider("p" + std::to_string(i)));
            });
        });
    }
    for (auto& task : tasks)
        task.get();
    Settings final = f.store.load();
    ASSERT_EQ(final.customProviders.size(), static_cast<std::size_t>(kTasks));
    std::vector<std::string> ids;
    for (const auto& p : final.customProviders)
        ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kTasks; ++i)
        EXPECT_EQ(ids[i], "p" + std::to_string(i));
    // One value per write, each holding one more provider than the one before.
    for (int i = 1; i <= kTasks; ++i) {
        auto value = changes.tryNext();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->customProviders.size(), static_cast<std::size_t>(i));
    }
    EXPECT_FALSE(changes.tryNext());
    EXPECT_TRUE(f.gate->snapshot().transactions().empty());
}

TEST(SettingsStoreConcurrency, LoadsAndSavesFromManyThreadsNeverSeeAPartialFile) {
    StoreFixture f;
    f.store.save(withLibrary("/0"));
    std::atomic<bool> bad{false};
    std::vector<base::Task<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.emplace_back([&f, &bad, i] {
            for (int round = 0; round < 20; ++round) {
                f.store.save(withLibrary("/" + std::to_string(i)));
                f.store.load();
                if (f.store.lastError()) bad = true;
            }
        });
    }
    for (auto& task : tasks)
        task.get();
    EXPECT_FALSE(bad.load());
    EXPECT_TRUE(brokenCopies(f.dir.path()).empty());
}

}  // namespace
}  // namespace velto::core
