#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include "VeltoStorageTests/Database/HookedFileSystem.hpp"
#include "VeltoStorageTests/Database/StorageErrorMatchers.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/FileLock.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using testing::HookedFileSystem;
using testing::storageErrorOf;

enum class Kind { exclusive, shared };

std::shared_ptr<void> take(Kind kind, const fs::path& url) {
    if (kind == Kind::exclusive) return ExclusiveLock::acquire(url);
    return SharedLock::acquire(url);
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
        first = ExclusiveLock::acquire(url);
    }
    EXPECT_TRUE(first->isHeld());
    EXPECT_EQ(modeOf(url), 0600);
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(url); }),
              StorageError::lockBusy(url.string()));
    first->release();
    EXPECT_FALSE(first->isHeld());
    auto second = ExclusiveLock::acquire(url);
    EXPECT_TRUE(second->isHeld());
    EXPECT_TRUE(fs::exists(url));
}

TEST(FileLock, ExistingLockFileKeepsItsMode) {
    velto::test::TempDir dir;
    const fs::path url = dir / "kept.lock";
    velto::test::writeFile(url, "");
    fs::permissions(url, fs::perms(0640));
    auto lock = ExclusiveLock::acquire(url);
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
    auto lock = ExclusiveLock::acquire(url);
    const int status = velto::test::runInChild([&] {
        try {
            ExclusiveLock::acquire(url);
        } catch (const StorageError& error) {
            return error == StorageError::lockBusy(url.string()) ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    lock->release();
    const int after = velto::test::runInChild([&] { return ExclusiveLock::acquire(url) ? 0 : 1; });
    EXPECT_EQ(after, 0);
}

TEST(FileLock, SharedLockOnMissingFileIsNothingAndCreatesNothing) {
    velto::test::TempDir dir;
    EXPECT_EQ(SharedLock::acquire(dir / "absent.lock"), nullptr);
    EXPECT_EQ(SharedLock::acquire(dir / "no-folder" / "absent.lock"), nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileLock, DroppingTheLastReferenceReleases) {
    velto::test::TempDir dir;
    const fs::path url = dir / "dropped.lock";
    ExclusiveLock::acquire(url).reset();
    auto exclusive = ExclusiveLock::acquire(url);
    exclusive.reset();
    auto shared = SharedLock::acquire(url);
    ASSERT_TRUE(shared);
    shared.reset();
    EXPECT_TRUE(ExclusiveLock::acquire(url)->isHeld());
}

TEST(FileLock, ReleaseTwiceThenDestructionUnlocksAndClosesOnce) {
    velto::test::TempDir dir;
    auto hooked = std::make_shared<HookedFileSystem>();
    std::map<int, int> unlocks, closes;
    hooked->onFlock = [&](int fd, int operation, const std::function<int()>& real) {
        if (operation == LOCK_UN) ++unlocks[fd];
        return real();
    };
    hooked->onClose = [&](int fd, const std::function<int()>& real) {
        ++closes[fd];
        return real();
    };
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
    auto hooked = std::make_shared<HookedFileSystem>();
    int interruptions = 0;
    hooked->onFlock = [&](int, int operation, const std::function<int()>& real) {
        if (operation != LOCK_UN && interruptions < 3) {
            ++interruptions;
            return -EINTR;
        }
        return real();
    };
    auto lock = ExclusiveLock::acquire(dir / "eintr.lock", hooked);
    EXPECT_EQ(interruptions, 3);
    EXPECT_TRUE(lock->isHeld());
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(dir / "eintr.lock"); }),
              StorageError::lockBusy((dir / "eintr.lock").string()));
}

TEST(FileLock, RefusalsOtherThanBusyAreIoAndCloseTheDescriptor) {
    velto::test::TempDir dir;
    const fs::path url = dir / "refused.lock";
    auto hooked = std::make_shared<HookedFileSystem>();
    std::vector<int> closed;
    hooked->onClose = [&](int fd, const std::function<int()>& real) {
        closed.push_back(fd);
        return real();
    };
    int lockedFd = -1;
    hooked->onFlock = [&](int fd, int, const std::function<int()>&) {
        lockedFd = fd;
        return -ENOLCK;
    };
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(url, hooked); }),
              StorageError::io(url.string(), ENOLCK));
    EXPECT_NE(std::find(closed.begin(), closed.end(), lockedFd), closed.end());
}

TEST(FileLock, FailedCloseAfterARefusalIsReportedInsteadOfBusy) {
    velto::test::TempDir dir;
    const fs::path url = dir / "close.lock";
    auto holder = ExclusiveLock::acquire(url);
    auto hooked = std::make_shared<HookedFileSystem>();
    hooked->onClose = [&](int, const std::function<int()>& real) {
        real();
        return -EIO;
    };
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
        EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(c.url); }), c.expected) << c.url;
        if (c.expected.kind() != StorageError::Kind::io || c.expected.errorNumber() != ENOENT) {
            EXPECT_EQ(storageErrorOf([&] { SharedLock::acquire(c.url); }), c.expected) << c.url;
        }
    }
    EXPECT_EQ(storageErrorOf([&] { ExclusiveLock::acquire(dir / "folder.lock"); }).value().kind(),
              StorageError::Kind::io);
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(FileLock, PermissionFailuresAreIo) {
    velto::test::TempDir dir;
    // Root owns the folder and the lock file; the unprivileged child may read neither.
    const fs::path url = dir / "root.lock";
    ExclusiveLock::acquire(url)->release();
    const int status = velto::test::runUnprivileged([&] {
        try {
            ExclusiveLock::acquire(dir / "new.lock");
            return 1;
        } catch (const StorageError& error) {
            if (error != StorageError::io((dir / "new.lock").string(), EACCES)) return 2;
        }
        try {
            SharedLock::acquire(url);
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
    auto hooked = std::make_shared<HookedFileSystem>();
    std::vector<int> synced;
    hooked->onFsync = [&](int fd, const std::function<int()>& real) {
        struct stat status {};
        ::fstat(fd, &status);
        synced.push_back(S_ISDIR(status.st_mode) ? 1 : 0);
        return real();
    };
    auto lock = ExclusiveLock::acquire(url, hooked);
    EXPECT_EQ(lock->flushDevice(Durability::visible), WriteReceipt::Synced::notRequested);
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(lock->flushDevice(Durability::full), WriteReceipt::Synced::dedicated);
    EXPECT_EQ(synced, std::vector<int>{1});
    EXPECT_EQ(lock->flushDevice(Durability::barrier), WriteReceipt::Synced::dedicated);

    hooked->onFdatasync = [&](int, const std::function<int()>&) { return -EINVAL; };
    EXPECT_EQ(lock->flushDevice(Durability::barrier), WriteReceipt::Synced::fsyncFallback);
    hooked->onFsync = [&](int, const std::function<int()>&) { return -EIO; };
    EXPECT_EQ(storageErrorOf([&] { lock->flushDevice(Durability::full); }),
              StorageError::unconfirmed(url.string(), EIO));

    lock->release();
    EXPECT_EQ(storageErrorOf([&] { lock->flushDevice(Durability::full); }),
              StorageError::unconfirmed(url.string(), EBADF));
    EXPECT_EQ(lock->flushDevice(Durability::visible), WriteReceipt::Synced::notRequested);
}

}  // namespace
}  // namespace velto::storage
