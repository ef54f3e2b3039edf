#include "VeltoCore/Store/Package/PackageWriterLocks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;

// Whether another open file description could take the exclusive lock of `file` now;
// trivially so where no lock file is.
bool writerLockFree(const fs::path& file) {
    if (!fs::is_regular_file(fs::symlink_status(file))) return true;
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::vector<fs::path> lockedFiles(const PackageWriterLocks& holder) {
    std::vector<fs::path> files;
    for (const auto& lock : holder.locks())
        files.push_back(lock->url());
    return files;
}

// A package whose "libraries" folder holds a plain file, a storage folder without a
// journal, and three storage folders with journals (one hidden, one with its lock file made
// already).
class PackageWriterLocksTest : public ::testing::Test {
protected:
    PackageWriterLocksTest() {
        velto::test::writeFile(libraries() / "notes.txt", "x");
        fs::create_directories(libraries() / "aaaa");
        for (const char* name : {"cccc", "bbbb", ".dddd"})
            fs::create_directories(libraries() / name / "journal");
        velto::test::writeFile(lockFile("cccc"), "");
        ::chmod(lockFile("cccc").c_str(), 0640);
    }

    fs::path libraries() const { return package() / "libraries"; }
    fs::path package() const { return dir / "Velto Data.veltodata"; }
    fs::path lockFile(const std::string& storage) const {
        return libraries() / storage / "journal" / ".lock";
    }
    std::vector<fs::path> allLockFiles() const {
        return {lockFile(".dddd"), lockFile("bbbb"), lockFile("cccc")};
    }
    std::unique_ptr<PackageWriterLocks> take(
        std::vector<fs::path> parents = {},
        std::shared_ptr<storage::FileSystem> files = velto::test::realFileSystem()) const {
        if (parents.empty()) parents = {package()};
        return std::make_unique<PackageWriterLocks>(parents, std::move(files));
    }
    void expectAllFree() const {
        for (const fs::path& file : allLockFiles())
            EXPECT_TRUE(writerLockFree(file)) << file;
    }

    velto::test::TempDir dir;
};

TEST_F(PackageWriterLocksTest, EveryJournalIsLockedInNameOrderAndReleasedTogether) {
    const mode_t previous = ::umask(0077);
    auto holder = take({dir / "no package here", package()});
    ::umask(previous);
    EXPECT_EQ(lockedFiles(*holder), allLockFiles());
    for (const fs::path& file : allLockFiles())
        EXPECT_FALSE(writerLockFree(file)) << file;
    // Made for the owner alone when missing; one that existed is left as it was.
    struct stat status {};
    ASSERT_EQ(::lstat(lockFile("bbbb").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(lockFile("cccc").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(libraries() / "aaaa" / "journal"));

    holder.reset();
    expectAllFree();
    // The lock files stay.
    for (const fs::path& file : allLockFiles())
        EXPECT_TRUE(fs::is_regular_file(file));

    // Nothing to lock is no failure.
    EXPECT_TRUE(take({dir / "elsewhere"})->locks().empty());
}

TEST_F(PackageWriterLocksTest, TheLockIsTheOneTheJournalTakes) {
    // The journal of a real library, where the layout puts it.
    test::JournalFixture fixture;
    const fs::path pkg = fixture.layout.package();
    ASSERT_EQ(fixture.journalFolder(), fixture.layout.journal(storage::LibraryRoot::resolve(
                                           *fixture.disk, fixture.library)));
    fs::create_directories(fixture.journalFolder());
    {
        auto held = fixture.journal->enter();
        fixture.journal->acquireWriter(held);
    }
    EXPECT_EQ(errorOf<JournalError>([&] { take({pkg}); }), JournalError::busy());
    {
        auto held = fixture.journal->enter();
        fixture.journal->retire(held);
    }

    auto holder = take({pkg});
    EXPECT_EQ(lockedFiles(*holder), std::vector<fs::path>{fixture.journalFolder() / ".lock"});
    auto second = fixture.make();
    const auto busy = errorOf<JournalError>([&] {
        auto held = second->enter();
        second->acquireWriter(held);
    });
    EXPECT_EQ(busy, JournalError::busy());
    holder.reset();
    auto held = second->enter();
    second->acquireWriter(held);
}

TEST_F(PackageWriterLocksTest, ASecondHolderIsBusyAndTheFirstKeepsItsLocks) {
    auto first = take();
    const auto busy = errorOf<JournalError>([&] { take(); });
    EXPECT_EQ(busy, JournalError::busy());
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->userMessage(), "另一个 Velto 正在整理这个库");
    EXPECT_EQ(first->locks().size(), 3u);
    for (const fs::path& file : allLockFiles())
        EXPECT_FALSE(writerLockFree(file)) << file;
    first.reset();
    EXPECT_EQ(take()->locks().size(), 3u);
}

TEST_F(PackageWriterLocksTest, AnotherProcessHoldingOneJournalMakesTheWholeHolderBusy) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // The last in order, so that the others are taken first and must be given back.
    const std::string file = lockFile("cccc").native();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    EXPECT_EQ(locked, 'y');

    EXPECT_EQ(errorOf<JournalError>([&] { take(); }), JournalError::busy());
    EXPECT_TRUE(writerLockFree(lockFile(".dddd")));
    EXPECT_TRUE(writerLockFree(lockFile("bbbb")));

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    EXPECT_EQ(take()->locks().size(), 3u);
}

TEST_F(PackageWriterLocksTest, AFailurePartWayReleasesWhatWasTaken) {
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stopped") {}
    };
    // The reading hook refuses the last lock file, after two locks were taken.
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        seen.push_back(url);
        if (url == lockFile("cccc")) throw Stop();
    });
    JournalTestHooks::reading().withValue(hook, [&] { EXPECT_THROW(take(), Stop); });
    const fs::path bbbb = libraries() / "bbbb";
    const std::vector<fs::path> expectedStart = {libraries(),
                                                 libraries() / ".dddd",
                                                 libraries() / ".dddd" / "journal",
                                                 lockFile(".dddd"),
                                                 libraries() / "aaaa",
                                                 libraries() / "aaaa" / "journal",
                                                 bbbb,
                                                 bbbb / "journal",
                                                 lockFile("bbbb")};
    ASSERT_GE(seen.size(), expectedStart.size());
    EXPECT_EQ(std::vector<fs::path>(seen.begin(), seen.begin() + expectedStart.size()),
              expectedStart);
    EXPECT_EQ(seen.back(), lockFile("cccc"));
    expectAllFree();

    // The system refuses the second lock.
    int flocks = 0;
    auto disk = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [&](const velto::test::FsCallInfo& info) -> long {
            if (info.call != velto::test::FsCall::flock || (info.flags & LOCK_UN)) return 0;
            return ++flocks == 2 ? -EIO : 0;
        });
    EXPECT_EQ(errorOf<JournalError>([&] { take({package()}, disk); }),
              JournalError::io(lockFile("bbbb"), EIO));
    expectAllFree();

    // A folder that cannot be listed.
    flocks = 0;
    disk->setHook([](const velto::test::FsCallInfo& info) -> long {
        return info.call == velto::test::FsCall::getdents64 ? -EIO : 0;
    });
    EXPECT_EQ(errorOf<JournalError>([&] { take({package()}, disk); }),
              JournalError::io(libraries(), EIO));
    expectAllFree();
}

TEST_F(PackageWriterLocksTest, SymbolicLinksAreRefusedWhereverTheyLie) {
    const auto refusedAt = [&](const fs::path& url, std::vector<fs::path> parents = {}) {
        EXPECT_EQ(errorOf<JournalError>([&] { take(std::move(parents)); }),
                  JournalError::unsafePath(url));
        expectAllFree();
    };
    // At a lock file, after an earlier lock was taken.
    fs::remove(lockFile("cccc"));
    fs::create_symlink(dir / "elsewhere.lock", lockFile("cccc"));
    refusedAt(lockFile("cccc"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.lock"));
    fs::remove(lockFile("cccc"));

    // A journal folder, an entry of "libraries", "libraries" itself, the package.
    fs::create_directories(dir / "outside" / "journal");
    fs::create_directory_symlink(dir / "outside" / "journal", libraries() / "aaaa" / "journal");
    refusedAt(libraries() / "aaaa" / "journal");
    fs::remove(libraries() / "aaaa" / "journal");

    fs::create_directory_symlink(dir / "outside", libraries() / "eeee");
    refusedAt(libraries() / "eeee");
    fs::remove(libraries() / "eeee");

    fs::create_directories(dir / "other");
    fs::create_directory_symlink(libraries(), dir / "other" / "libraries");
    refusedAt(dir / "other" / "libraries", {dir / "other"});

    fs::create_directory_symlink(package(), dir / "linked");
    refusedAt(dir / "linked" / "libraries", {dir / "linked"});
    EXPECT_FALSE(fs::exists(dir / "outside" / "journal" / ".lock"));
}

TEST_F(PackageWriterLocksTest, OverlappingFoldersLockEachJournalOnce) {
    auto holder = take({package(), package(), dir / "." / "Velto Data.veltodata"});
    EXPECT_EQ(lockedFiles(*holder), allLockFiles());
}

}  // namespace
}  // namespace velto::core
