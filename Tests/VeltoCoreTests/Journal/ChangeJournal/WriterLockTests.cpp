#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::FsCall;
using velto::test::FsCallInfo;

// Whether another open file description of `file` could take the lock now.
bool lockFree(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class WriterLockTest : public ::testing::Test, protected test::JournalFixture {
protected:
    fs::path lockFile() const { return journalFolder() / ".lock"; }

    void acquire(ChangeJournal& which) {
        auto held = which.enter();
        which.acquireWriter(held);
    }

    int lockFD(ChangeJournal& which) {
        auto held = which.enter();
        return which.state(held).lockFD;
    }
};

TEST_F(WriterLockTest, TheFirstUseMakesTheLockFileForTheOwnerAloneAndHoldsIt) {
    const mode_t previous = ::umask(0277);
    acquire(*journal);
    ::umask(previous);

    struct stat status {};
    ASSERT_EQ(::lstat(lockFile().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    ASSERT_EQ(::lstat(journalFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    const int fd = lockFD(*journal);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(lockFree(lockFile()));

    // Held already: nothing is opened again.
    disk->clear();
    acquire(*journal);
    EXPECT_EQ(lockFD(*journal), fd);
    EXPECT_EQ(disk->count(FsCall::openat) + disk->count(FsCall::openat2), 0);
}

TEST_F(WriterLockTest, ASecondJournalOverTheSameFolderIsBusyUntilTheFirstIsRetired) {
    acquire(*journal);
    auto second = make();
    const auto busy = errorOf<JournalError>([&] { acquire(*second); });
    EXPECT_EQ(busy, JournalError::busy());
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->userMessage(), "另一个 Velto 正在整理这个库");
    EXPECT_EQ(lockFD(*second), -1);

    {
        auto held = journal->enter();
        journal->retire(held);
        EXPECT_EQ(journal->state(held).lockFD, -1);
    }
    acquire(*second);
    EXPECT_GE(lockFD(*second), 0);
    // The file stays: it is never deleted.
    EXPECT_TRUE(fs::exists(lockFile()));
}

TEST_F(WriterLockTest, ReleasingTheJournalLetsTheNextOneIn) {
    acquire(*journal);
    auto second = make();
    EXPECT_EQ(errorOf<JournalError>([&] { acquire(*second); }), JournalError::busy());
    journal.reset();
    acquire(*second);
    EXPECT_GE(lockFD(*second), 0);
}

TEST_F(WriterLockTest, AnotherProcessHoldingTheLockMakesTheJournalBusy) {
    fs::create_directories(journalFolder());
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string file = lockFile().native();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    EXPECT_EQ(locked, 'y');
    EXPECT_EQ(errorOf<JournalError>([&] { acquire(*journal); }), JournalError::busy());
    EXPECT_EQ(lockFD(*journal), -1);

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    acquire(*journal);

    // And the other way round: a child process finds the journal's lock taken.
    EXPECT_EQ(velto::test::runInChild([&] {
                  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK ? 0
                                                                                               : 1;
              }),
              0);
}

TEST_F(WriterLockTest, ARetiredJournalNeverTakesTheLockAgainAndEndsItsStreams) {
    auto stream = journal->progress().progress();
    ASSERT_TRUE(stream.next().has_value());
    acquire(*journal);
    {
        auto held = journal->enter();
        journal->state(held).prepared = true;
        journal->state(held).lastSequence = 12;
        journal->retire(held);
        EXPECT_TRUE(journal->state(held).retired);
        EXPECT_FALSE(journal->state(held).prepared);
        EXPECT_EQ(journal->state(held).lastSequence, std::nullopt);
    }
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_TRUE(lockFree(lockFile()));
    EXPECT_EQ(errorOf<LibraryMoveError>([&] { acquire(*journal); }),
              LibraryMoveError::recoveryRequired());
    EXPECT_EQ(LibraryMoveError::recoveryRequired().userMessage(), "上次搬家尚未完成");
    EXPECT_EQ(lockFD(*journal), -1);
}

TEST_F(WriterLockTest, AbandoningTheWriterLetsGoAsACrashWouldAndAllowsTakingItAgain) {
    acquire(*journal);
    {
        auto held = journal->enter();
        journal->state(held).prepared = true;
        journal->state(held).lastSequence = 3;
        journal->abandonWriter(held);
        EXPECT_EQ(journal->state(held).lockFD, -1);
        EXPECT_FALSE(journal->state(held).prepared);
        EXPECT_EQ(journal->state(held).lastSequence, std::nullopt);
        EXPECT_FALSE(journal->state(held).retired);
    }
    EXPECT_TRUE(lockFree(lockFile()));
    acquire(*journal);
    EXPECT_FALSE(lockFree(lockFile()));
}

TEST_F(WriterLockTest, LinksInPlaceOfTheFolderOrTheLockFileAreNeverFollowed) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(journalFolder().parent_path());
    fs::create_symlink(dir / "elsewhere", journalFolder());
    EXPECT_EQ(errorOf<JournalError>([&] { acquire(*journal); }),
              JournalError::unsafePath(journalFolder()));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / ".lock"));

    fs::remove(journalFolder());
    fs::create_directories(journalFolder());
    velto::test::writeFile(dir / "elsewhere" / "target", "");
    fs::create_symlink(dir / "elsewhere" / "target", lockFile());
    EXPECT_EQ(errorOf<JournalError>([&] { acquire(*journal); }),
              JournalError::io(lockFile(), ELOOP));
    EXPECT_EQ(lockFD(*journal), -1);
}

TEST_F(WriterLockTest, AnInterruptedLockIsRetriedAndAFailedOneClosesItsDescriptor) {
    int interruptions = 0;
    disk->setHook([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::flock && interruptions < 2) {
            ++interruptions;
            return -EINTR;
        }
        return 0;
    });
    acquire(*journal);
    EXPECT_EQ(interruptions, 2);
    EXPECT_FALSE(lockFree(lockFile()));

    auto second = make();
    int lockCalls = 0;
    disk->setHook([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::flock) {
            ++lockCalls;
            return -EIO;
        }
        return 0;
    });
    const auto before = openDescriptors();
    EXPECT_EQ(errorOf<JournalError>([&] { acquire(*second); }), JournalError::io(lockFile(), EIO));
    EXPECT_EQ(lockCalls, 1);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(lockFD(*second), -1);
    disk->setHook({});
}

TEST(RetiredUndoTest, AnUndoRecordIsKeptAsItStandsResolvedAutomatically) {
    using std::chrono::microseconds;
    const PlanTime now{microseconds(800'000'000'000'000)};
    const PlanTime earlier{microseconds(700'000'000'000'000)};

    ChangeRecord record;
    record.kind = ChangeKind::undo;
    record.status = ChangeRecord::Status::attention;
    record.rollbackCursor = 2;
    record.attention = ChangeAttention(base::Uuid::random(), "t", "m", {});
    record.title = "撤销";
    record.cursor = 3;

    const ChangeRecord retired = ChangeJournal::retiredUndo(record, now);
    EXPECT_EQ(retired.kind, ChangeKind::fileArea);
    EXPECT_EQ(retired.status, ChangeRecord::Status::kept);
    EXPECT_EQ(retired.attention, std::nullopt);
    EXPECT_EQ(retired.rollbackCursor, std::nullopt);
    EXPECT_EQ(retired.resolution,
              (ChangeRecord::Resolution{.action = ChangeAttentionAction::keep,
                                        .reason = "旧版撤销已停用，保持当前内容位置",
                                        .automatic = true,
                                        .at = now}));
    EXPECT_EQ(retired.finishedAt, now);
    // The rest of the record is as it was.
    ChangeRecord rest = retired;
    rest.kind = record.kind;
    rest.status = record.status;
    rest.attention = record.attention;
    rest.rollbackCursor = record.rollbackCursor;
    rest.resolution = record.resolution;
    rest.finishedAt = record.finishedAt;
    EXPECT_EQ(rest, record);

    record.finishedAt = earlier;
    EXPECT_EQ(ChangeJournal::retiredUndo(record, now).finishedAt, earlier);
}

TEST_F(WriterLockTest, ALeftRecordFileIsRemovedWhenStillThere) {
    const fs::path file = journalFolder() / "attention" / "r.json";
    velto::test::writeFile(file, "{}");
    {
        auto held = journal->enter();
        journal->removeLeftRecordFile(held, file);
        EXPECT_FALSE(fs::exists(file));
        journal->removeLeftRecordFile(held, file);
        journal->removeLeftRecordFile(held, journalFolder() / "nowhere" / "r.json");
    }

    fs::create_directories(dir / "elsewhere");
    velto::test::writeFile(dir / "elsewhere" / "r.json", "{}");
    fs::remove_all(journalFolder() / "attention");
    fs::create_symlink(dir / "elsewhere", journalFolder() / "attention");
    EXPECT_EQ(errorOf<JournalError>([&] {
                  auto held = journal->enter();
                  journal->removeLeftRecordFile(held, file);
              }),
              JournalError::unsafePath(file));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "r.json"));
}

// An old undo record, found in "active/" by recovery or parked under "attention/", ends in
// the history as a kept change; nothing of it stays where it was read from.
TEST_F(WriterLockTest, AnUndoRecordIsArchivedAsKeptFromWhereverItWasRead) {
    for (const std::string folder : {"active", "attention"}) {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::undo;
        record.title = "撤销";
        record.status = ChangeRecord::Status::attention;
        record.rollbackCursor = 0;
        record.library.fileRoot = journal->paths().root.url().string();
        const fs::path url = journalFolder() / folder / LegacyRecordCodec::fileName(record.id);
        fs::create_directories(url.parent_path());
        const auto bytes = LegacyRecordCodec::encode(record);
        velto::test::writeFile(url, std::string(bytes.begin(), bytes.end()));

        {
            auto held = journal->enter();
            journal->retireUndo(held, record, url);
        }
        const fs::path archived =
            journalFolder() / "history" / LegacyRecordCodec::fileName(record.id);
        const ChangeRecord stored = LegacyRecordCodec::read(archived, *disk);
        EXPECT_EQ(stored.kind, ChangeKind::fileArea) << folder;
        EXPECT_EQ(stored.status, ChangeRecord::Status::kept) << folder;
        ASSERT_TRUE(stored.resolution) << folder;
        EXPECT_EQ(stored.resolution->reason, "旧版撤销已停用，保持当前内容位置");
        EXPECT_FALSE(fs::exists(url)) << folder;
        EXPECT_FALSE(
            fs::exists(journalFolder() / "active" / LegacyRecordCodec::fileName(record.id)))
            << folder;
    }
}

}  // namespace
}  // namespace velto::core
