#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/FileLock.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::FaultInjectingFileSystem;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;

enum class Kind { exclusive, shared };

std::shared_ptr<void> take(Kind kind, const fs::path& url) {
    if (kind == Kind::exclusive) return ExclusiveLock::acquire(url, realFileSystem());
    return SharedLock::acquire(url, realFileSystem());
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(FileLock, ExclusiveCreatesAMissingFileOwnerOnlyAndExcludesASecond) {
    velto::test::TempDir dir;
    const fs::path url = dir / "writer.lock";
    std::shared_ptr<ExclusiveLock> first;
    {
        // Neither a permissive nor a restrictive umask decides the bits.
        ScopedUmask mask(0277);
        first = ExclusiveLock::acquire(url, realFileSystem());
    }
    EXPECT_TRUE(first->isHeld());
    EXPECT_EQ(modeOf(url), 0600);
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(url, realFileSystem()); }),
              StorageError::lockBusy(url.string()));
    first->release();
    EXPECT_FALSE(first->isHeld());
    auto second = ExclusiveLock::acquire(url, realFileSystem());
    EXPECT_TRUE(second->isHeld());
    EXPECT_TRUE(fs::exists(url));
}

TEST(FileLock, ExistingLockFileKeepsItsMode) {
    velto::test::TempDir dir;
    const fs::path url = dir / "kept.lock";
    velto::test::writeFile(url, "");
    fs::permissions(url, fs::perms(0640));
    auto lock = ExclusiveLock::acquire(url, realFileSystem());
    EXPECT_EQ(modeOf(url), 0640);
}

TEST(FileLock, KindsConflictAsAdvisoryLocksDo) {
    struct Case {
        Kind held;
        Kind wanted;
        bool granted;
    };
    const Case cases[] = {
        {Kind::exclusive, Kind::exclusive, false},
        {Kind::exclusive, Kind::shared, false},
        {Kind::shared, Kind::exclusive, false},
        {Kind::shared, Kind::shared, true},
    };
    for (const Case& c : cases) {
        velto::test::TempDir dir;
        const fs::path url = dir / "kinds.lock";
        velto::test::writeFile(url, "");
        auto held = take(c.held, url);
        ASSERT_TRUE(held);
        if (c.granted) {
            EXPECT_TRUE(take(c.wanted, url));
        } else {
            EXPECT_EQ(storageErrorOf([&] { take(c.wanted, url); }),
                      StorageError::lockBusy(url.string()));
        }
    }
}

TEST(FileLock, LockHeldInAnotherProcessIsBusyThere) {
    velto::test::TempDir dir;
    const fs::path url = dir / "process.lock";
    auto lock = ExclusiveLock::acquire(url, realFileSystem());
    const int status = velto::test::runInChild([&] {
        try {
            ExclusiveLock::acquire(url, realFileSystem());
        } catch (const StorageError& error) {
            return error == StorageError::lockBusy(url.string()) ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    lock->release();
    const int after = velto::test::runInChild(
        [&] { return ExclusiveLock::acquire(url, realFileSystem()) ? 0 : 1; });
    EXPECT_EQ(after, 0);
}

TEST(FileLock, SharedLockOnMissingFileIsNothingAndCreatesNothing) {
    velto::test::TempDir dir;
    EXPECT_EQ(SharedLock::acquire(dir / "absent.lock", realFileSystem()), nullptr);
    EXPECT_EQ(SharedLock::acquire(dir / "no-folder" / "absent.lock", realFileSystem()), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileLock, DroppingTheLastReferenceReleases) {
    velto::test::TempDir dir;
    const fs::path url = dir / "dropped.lock";
    ExclusiveLock::acquire(url, realFileSystem()).reset();
    auto exclusive = ExclusiveLock::acquire(url, realFileSystem());
    exclusive.reset();
    auto shared = SharedLock::acquire(url, realFileSystem());
    ASSERT_TRUE(shared);
    shared.reset();
    EXPECT_TRUE(ExclusiveLock::acquire(url, realFileSystem())->isHeld());
}

TEST(FileLock, ReleaseTwiceThenDestructionUnlocksAndClosesOnce) {
    velto::test::TempDir dir;
    auto hooked = std::make_shared<FaultInjectingFileSystem>();
    std::map<int, int> unlocks, closes;
    hooked->setHook([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::flock && call.flags == LOCK_UN) ++unlocks[call.fd];
        if (call.call == FsCall::close) ++closes[call.fd];
        return 0;
    });
    for (Kind kind : {Kind::exclusive, Kind::shared}) {
        unlocks.clear();
        const fs::path url = dir / "once.lock";
        {
            if (kind == Kind::exclusive) {
                auto lock = ExclusiveLock::acquire(url, hooked);
                closes.clear();
                lock->release();
                lock->release();
                EXPECT_FALSE(lock->isHeld());
            } else {
                auto lock = SharedLock::acquire(url, hooked);
                ASSERT_TRUE(lock);
                closes.clear();
                lock->release();
                lock->release();
                EXPECT_FALSE(lock->isHeld());
            }
        }
        ASSERT_EQ(unlocks.size(), 1u);
        EXPECT_EQ(unlocks.begin()->second, 1);
        EXPECT_EQ(closes[unlocks.begin()->first], 1);
        // The exclusive lock also closes the folder it keeps for device flushes.
        EXPECT_EQ(closes.size(), kind == Kind::exclusive ? 2u : 1u);
        for (const auto& [fd, count] : closes)
            EXPECT_EQ(count, 1) << "descriptor " << fd;
    }
}

TEST(FileLock, InterruptedLockCallsAreRepeated) {
    velto::test::TempDir dir;
    int interruptions = 0;
    auto hooked = std::make_shared<FaultInjectingFileSystem>([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::flock && call.flags != LOCK_UN && interruptions < 3) {
            ++interruptions;
            return -EINTR;
        }
        return 0;
    });
    auto lock = ExclusiveLock::acquire(dir / "eintr.lock", hooked);
    EXPECT_EQ(interruptions, 3);
    EXPECT_TRUE(lock->isHeld());
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(dir / "eintr.lock", realFileSystem()); }),
              StorageError::lockBusy((dir / "eintr.lock").string()));
}

TEST(FileLock, RefusalsOtherThanBusyAreIoAndCloseTheDescriptor) {
    velto::test::TempDir dir;
    const fs::path url = dir / "refused.lock";
    std::vector<int> closed;
    int lockedFd = -1;
    auto hooked = std::make_shared<FaultInjectingFileSystem>([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::close) closed.push_back(call.fd);
        if (call.call != FsCall::flock) return 0;
        lockedFd = call.fd;
        return -ENOLCK;
    });
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(url, hooked); }),
              StorageError::io(url.string(), ENOLCK));
    EXPECT_NE(std::find(closed.begin(), closed.end(), lockedFd), closed.end());
}

TEST(FileLock, FailedCloseAfterARefusalIsReportedInsteadOfBusy) {
    velto::test::TempDir dir;
    const fs::path url = dir / "close.lock";
    auto holder = ExclusiveLock::acquire(url, realFileSystem());
    // A failing close still releases the descriptor.
    auto hooked = std::make_shared<FaultInjectingFileSystem>(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::close ? -EIO : 0; });
    EXPECT_EQ(storageErrorOf([&] { SharedLock::acquire(url, hooked); }),
              StorageError::io(url.string(), EIO));
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(url, hooked); }),
              StorageError::io(url.string(), EIO));
}

TEST(FileLock, LinksAndOddFilesAreRefused) {
    velto::test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    velto::test::writeFile(dir / "target.lock", "");
    fs::create_symlink(dir / "target.lock", dir / "link.lock");
    ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.lock");
    velto::test::writeFile(dir / "file", "");

    struct Case {
        fs::path url;
        StorageError expected;
    };
    const Case cases[] = {
        {dir / "linked" / "a.lock",
         StorageError::symbolicLink((dir / "linked" / "a.lock").string())},
        {dir / "link.lock", StorageError::symbolicLink((dir / "link.lock").string())},
        {dir / "fifo.lock", StorageError::io((dir / "fifo.lock").string(), EINVAL)},
        {dir / "missing" / "a.lock",
         StorageError::io((dir / "missing" / "a.lock").string(), ENOENT)},
        {dir / "file" / "a.lock", StorageError::io((dir / "file" / "a.lock").string(), ENOTDIR)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(c.url, realFileSystem()); }),
                  c.expected)
            << c.url;
        if (c.expected.kind() != StorageError::Kind::io || c.expected.errorNumber() != ENOENT) {
            EXPECT_EQ(storageErrorOf([&] { SharedLock::acquire(c.url, realFileSystem()); }),
                      c.expected)
                << c.url;
        }
    }
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(dir / "folder.lock", realFileSystem()); })
                  .value()
                  .kind(),
              StorageError::Kind::io);
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(FileLock, PermissionFailuresAreIo) {
    velto::test::TempDir dir;
    // Root owns the folder and the lock file; the unprivileged child may read neither.
    const fs::path url = dir / "root.lock";
    ExclusiveLock::acquire(url, realFileSystem())->release();
    const int status = velto::test::runUnprivileged([&] {
        try {
            ExclusiveLock::acquire(dir / "new.lock", realFileSystem());
            return 1;
        } catch (const StorageError& error) {
            if (error != StorageError::io((dir / "new.lock").string(), EACCES)) return 2;
        }
        try {
            SharedLock::acquire(url, realFileSystem());
            return 3;
        } catch (const StorageError& error) {
            if (error != StorageError::io(url.string(), EACCES)) return 4;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(FileLock, FlushDeviceSyncsTheLockFilesFolder) {
    velto::test::TempDir dir;
    const fs::path url = dir / "flush.lock";
    auto hooked = std::make_shared<FaultInjectingFileSystem>();
    std::vector<int> synced;
    hooked->setHook([&](const FsCallInfo& call) -> long {
        if (call.call != FsCall::fsync) return 0;
        struct stat status {};
        ::fstat(call.fd, &status);
        synced.push_back(S_ISDIR(status.st_mode) ? 1 : 0);
        return 0;
    });
    auto lock = ExclusiveLock::acquire(url, hooked);
    EXPECT_EQ(lock->flushDevice(Durability::visible), WriteReceipt::Synced::notRequested);
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(lock->flushDevice(Durability::full), WriteReceipt::Synced::dedicated);
    EXPECT_EQ(synced, std::vector<int>{1});
    EXPECT_EQ(lock->flushDevice(Durability::barrier), WriteReceipt::Synced::dedicated);

    hooked->setHook([](const FsCallInfo& call) -> long {
        return call.call == FsCall::fdatasync ? -EINVAL : 0;
    });
    EXPECT_EQ(lock->flushDevice(Durability::barrier), WriteReceipt::Synced::fsyncFallback);
    hooked->setHook(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::fsync ? -EIO : 0; });
    EXPECT_EQ(storageErrorOf([&] { lock->flushDevice(Durability::full); }),
              StorageError::unconfirmed(url.string(), EIO));

    lock->release();
    EXPECT_EQ(storageErrorOf([&] { lock->flushDevice(Durability::full); }),
              StorageError::unconfirmed(url.string(), EBADF));
    EXPECT_EQ(lock->flushDevice(Durability::visible), WriteReceipt::Synced::notRequested);
}

}  // namespace
}  // namespace velto::storage
