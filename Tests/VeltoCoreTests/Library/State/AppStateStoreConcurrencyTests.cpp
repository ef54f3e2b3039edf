#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Library/State/AppStateStore.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

TEST(AppStateStoreConcurrency, WritersOnManyThreadsShareOneWriteAndLoseNoChange) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "state.json";
    auto gate = LibraryGate::create();
    base::ManualClock clock;
    AppStateStore store(file, gate, storage::StorageEnvironment::system(test::realFileSystem()),
                        clock);
    constexpr std::size_t kWriters = 8;
    std::vector<base::Task<AppState>> writers;
    for (std::size_t i = 0; i < kWriters; ++i) {
        writers.emplace_back([&store, i] {
            return store.update([i](AppState& s) {
                s.openSessions.push_back(SessionSummary{base::Uuid::random(), std::nullopt,
                                                        std::to_string(i), "idle", "chat"});
            });
        });
    }
    // Readers meanwhile see the pending state, never a torn one.
    std::vector<base::Task<void>> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&store] {
            for (int n = 0; n < 20; ++n)
                (void)store.load();
        });
    }
    while (store.waitingWriters() < kWriters)
        std::this_thread::yield();
    clock.advance(AppStateStore::kWriteDelay);
    for (auto& writer : writers)
        writer.get();
    for (auto& reader : readers)
        reader.get();
    std::vector<std::string> written;
    for (const SessionSummary& s : AppState::decode(test::readFile(file)).openSessions)
        written.push_back(s.title);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(store.completedWrites(), 1);
    EXPECT_TRUE(gate->snapshot().transactions().empty());
}

}  // namespace
}  // namespace velto::core
