// A blob whose bytes no longer hash to its name, by a single byte: the record that names it is
// invalid, and none of its steps runs, whether the change is new, found after a crash, or
// meets the altered blob between two of its steps.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::alteredblobs {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

class AlteredBlobTest : public ::testing::Test, protected test::JournalFixture {
protected:
    AlteredBlobTest() : body(std::string(ChangeJournal::kInlineContentLimit + 7, 'b')) {
        key = storage::ContentHash::sha256(body);
    }

    fs::path blob() const { return journalFolder() / "blobs" / key; }

    // The blob with one byte in its middle changed.
    void alter() const {
        std::string altered = body;
        altered[altered.size() / 2] ^= 0x01;
        writeFile(blob(), altered);
    }

    // A small file written, then the blob's content written: nothing of it run.
    ChangeRecord planned() const {
        JournalOperation big = test::operation(Kind::write, library / "big.bin");
        big.content = JournalContent{key, std::nullopt, key};
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(library / "first.md", "first"), StepStatus::pending),
             test::stepOf(big, StepStatus::pending)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    // Runs `record`; its blob is laid down, sound or altered, as its preparation stores file
    // bodies: after recovery's prune, which would sweep a blob that no record names yet.
    void execute(const ChangeRecord& record, bool altered) {
        auto held = journal->enter();
        journal->executeRecord(held, record.id, record.kind, {}, {}, [&](ChangeJournal::Held&) {
            writeFile(blob(), body);
            if (altered) alter();
            return record;
        });
    }

    fs::path in(const char* folder, const base::Uuid& id) const {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }

    // Where the record ended after it stopped: parked, or kept as it stood; never completed.
    ChangeRecord ended(const ChangeRecord& record) {
        EXPECT_FALSE(fs::exists(in("active", record.id)));
        const fs::path file = fs::exists(in("history", record.id)) ? in("history", record.id)
                                                                   : in("attention", record.id);
        const ChangeRecord after = LegacyRecordCodec::read(file, *disk);
        EXPECT_NE(after.status, Status::completed);
        return after;
    }

    std::string body;
    std::string key;
};

TEST_F(AlteredBlobTest, ANewChangeNamingItIsRefusedBeforeItsRecordIsSaved) {
    const ChangeRecord record = planned();
    const auto error = errorOf<JournalError>([&] { execute(record, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    EXPECT_EQ(error->userMessage(), "变动进度表无法读取，请保留记录并检查");
    for (const char* folder : {"active", "attention", "history"})
        EXPECT_FALSE(fs::exists(in(folder, record.id))) << folder;
    EXPECT_FALSE(fs::exists(library / "first.md"));
    EXPECT_FALSE(fs::exists(library / "big.bin"));
}

TEST_F(AlteredBlobTest, ARecordNamingItFoundAfterACrashRunsNoStep) {
    ChangeRecord record = planned();
    record.status = Status::running;
    record.steps[0].status = StepStatus::running;
    {
        auto held = journal->enter();
        journal->save(held, record, JournalFile::Durability::full);
    }
    writeFile(blob(), body);
    alter();
    {
        base::ScopedLogCapture quiet;
        auto held = journal->enter();
        journal->recover(held);
    }
    EXPECT_EQ(ended(record).cursor, 0);
    EXPECT_FALSE(fs::exists(library / "first.md"));
    EXPECT_FALSE(fs::exists(library / "big.bin"));
}

TEST_F(AlteredBlobTest, AlteredBetweenTwoStepsTheStepThatNamesItNeverRuns) {
    const ChangeRecord record = planned();
    bool altered = false;
    journal->testHooks()->setHandler([&](const Point& point) {
        if (point == Point::done(0) && !altered) {
            altered = true;
            alter();
        }
    });
    {
        base::ScopedLogCapture quiet;
        EXPECT_ANY_THROW(execute(record, false));
    }
    journal->testHooks()->setHandler({});
    EXPECT_TRUE(altered);
    EXPECT_EQ(ended(record).cursor, 1);
    EXPECT_EQ(readFile(library / "first.md"), "first");
    EXPECT_FALSE(fs::exists(library / "big.bin"));
    for (const auto& entry : fs::directory_iterator(library))
        EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace velto::core::alteredblobs
