// The journal's ".lock" held by another process: every change, recovery and decision is
// refused at once as busy, and nothing in the journal folder or the library is touched until
// that process lets go.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::writerlockprocess {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using Action = ChangeAttentionAction;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

// Another process that holds the exclusive lock on a file until it is let go.
class LockHolder {
public:
    explicit LockHolder(const fs::path& file) {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
        const std::string path = file.native();
        child_ = ::fork();
        if (child_ == 0) {
            // Only plain system calls from here on: the test binary has other threads.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        char locked = 0;
        EXPECT_EQ(::read(ready[0], &locked, 1), 1);
        locked_ = locked == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() { letGo(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }

    void letGo() {
        if (child_ <= 0) return;
        (void)!::write(release_[1], "x", 1);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        ::close(release_[0]);
        ::close(release_[1]);
    }

private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

class WriterLockProcessTest : public ::testing::Test, protected test::JournalFixture {
protected:
    ChangeRecord writing(const std::string& name, Status status) const {
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(library / name, name),
                          status == Status::running ? StepStatus::running : StepStatus::pending)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.status = status;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    fs::path in(const char* folder, const base::Uuid& id) const {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }
};

TEST_F(WriterLockProcessTest, AnotherProcessHoldingTheLockLeavesEverythingAsItIs) {
    // A change left by a crash, and one parked for the user.
    ChangeRecord left = writing("left.md", Status::running);
    ChangeRecord parked = writing("parked.md", Status::running);
    {
        auto held = journal->enter();
        journal->save(held, left, JournalFile::Durability::full);
        journal->save(held, parked, JournalFile::Durability::full);
        journal->stop(held, parked, JournalError::conflict(library / "parked.md"), true);
    }
    const std::string leftBytes = readFile(in("active", left.id));
    const std::string parkedBytes = readFile(in("attention", parked.id));

    LockHolder other(journalFolder() / ".lock");
    ASSERT_TRUE(other.locked());
    const ChangeRecord next = writing("next.md", Status::intent);
    {
        auto held = journal->enter();
        EXPECT_EQ(errorOf<JournalError>([&] { journal->recover(held); }), JournalError::busy());
        EXPECT_EQ(errorOf<JournalError>([&] {
                      journal->executeRecord(held, next.id, next.kind, {}, {},
                                             [&](ChangeJournal::Held&) { return next; });
                  }),
                  JournalError::busy());
        EXPECT_EQ(errorOf<JournalError>(
                      [&] { journal->resolve(held, parked.id, Action::keep, std::nullopt); }),
                  JournalError::busy());
        EXPECT_EQ(journal->state(held).lockFD, -1);
        EXPECT_FALSE(journal->state(held).prepared);
    }
    EXPECT_EQ(readFile(in("active", left.id)), leftBytes);
    EXPECT_EQ(readFile(in("attention", parked.id)), parkedBytes);
    EXPECT_FALSE(fs::exists(in("active", next.id)));
    EXPECT_FALSE(fs::exists(journalFolder() / "history"));
    for (const char* name : {"left.md", "parked.md", "next.md"})
        EXPECT_FALSE(fs::exists(library / name)) << name;

    // Once it lets go, the journal takes over.
    other.letGo();
    {
        auto held = journal->enter();
        journal->recover(held);
    }
    EXPECT_EQ(readFile(library / "left.md"), "left.md");
    EXPECT_FALSE(fs::exists(in("active", left.id)));
}

}  // namespace
}  // namespace velto::core::writerlockprocess
