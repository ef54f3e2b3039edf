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

#include "Support/HeldFileLock.hpp"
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

    velto::test::HeldFileLock other(journalFolder() / ".lock");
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
