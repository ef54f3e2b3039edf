#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/FileLock.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::FaultInjectingFileSystem;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::realFileSystem;

TEST(FileLockConcurrency, OneExclusiveHolderAtATimeAcrossThreads) {
    velto::test::TempDir dir;
    const fs::path url = dir / "threads.lock";
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                try {
                    auto lock = ExclusiveLock::acquire(url, realFileSystem());
                    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
                    granted.fetch_add(1);
                    holders.fetch_sub(1);
                    lock->release();
                } catch (const StorageError& error) {
                    if (error.kind() != StorageError::Kind::lockBusy) overlaps.fetch_add(1000);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(granted.load(), 0);
}

TEST(FileLockConcurrency, ReleaseRacingFlushAndIsHeldClosesOnce) {
    velto::test::TempDir dir;
    std::mutex countsMutex;
    std::map<int, int> closes;
    auto hooked = std::make_shared<FaultInjectingFileSystem>([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::close) {
            std::lock_guard guard(countsMutex);
            ++closes[call.fd];
        }
        return 0;
    });
    for (int round = 0; round < 20; ++round) {
        auto lock = ExclusiveLock::acquire(dir / "race.lock", hooked);
        {
            std::lock_guard guard(countsMutex);
            closes.clear();
        }
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    if (t == 0 && i == 10) lock->release();
                    try {
                        lock->flushDevice(Durability::barrier);
                    } catch (const StorageError& error) {
                        if (error.errorNumber() != EBADF) unexpected.fetch_add(1);
                    }
                    (void)lock->isHeld();
                    if (t == 1) lock->release();
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_FALSE(lock->isHeld());
        lock.reset();
        std::lock_guard guard(countsMutex);
        EXPECT_EQ(closes.size(), 2u);
        for (const auto& [fd, count] : closes)
            EXPECT_EQ(count, 1) << "descriptor " << fd;
    }
}

}  // namespace
}  // namespace velto::storage
