#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/References/ReferenceMaintenance.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoCoreTests/References/ReferenceTrees.hpp"

namespace velto::core::pathreferencejournal {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");
const base::Uuid kB = *base::Uuid::parse("22222222-2222-2222-2222-222222222222");
const std::string kKeyB = "22222222-2222-2222-2222-222222222222";

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

class PathReferenceJournalTest : public ::testing::Test, protected test::JournalFixture {
protected:
    std::string origin(const fs::path& folder) const {
        BubbleOrigin record;
        record.folderURL = folder;
        record.name = folder.filename().string();
        return record.prettyJson();
    }
};

TEST_F(PathReferenceJournalTest, ACompletedBubbleMoveRetargetsTheReferences) {
    const fs::path internalB = layout.directory(kB);
    writeFile(internalB / "origin.json", origin(library / "B"));
    writeFile(library / "A" / "notes.md", "see " + library.native() + "/B/data.csv\n");
    writeFile(library / "B" / "inner.md", "./data.csv\n");
    writeFile(internalB / "memory.md", "the data: " + library.native() + "/B/data.csv\n");
    {
        auto held = journal->enter();
        referencetest::reconcile(journal->referenceMaintenance(held).references(), library,
                                 {{"A", kA}, {"B", kB}});
    }

    ChangeRecord record = test::recordOf({});
    record.kind = ChangeKind::organize;
    record.cursor = 0;
    record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    record.library.fileRoot = library.string();
    JournalPlan plan(record, StoreFiles::open(layout, storage::StorageEnvironment::system(disk)));
    plan.move(library / "B", library / "C");
    plan.write(internalB / "origin.json", bytesOf(origin(library / "C")));
    ChangeRecord finished;
    {
        auto held = journal->enter();
        finished = journal->executeJournalPlan(held, plan);
    }
    ASSERT_EQ(finished.status, ChangeRecord::Status::completed);

    auto held = journal->enter();
    PathReferenceIndex& references = journal->referenceMaintenance(held).references();
    EXPECT_FALSE(references.lastError());
    const std::string root = library.native();
    const PathReferenceTarget& target = references.snapshot().targets.at(kKeyB);
    EXPECT_EQ(target.path, root + "/C");
    EXPECT_TRUE(target.present);
    EXPECT_EQ(target.aliases, std::vector<std::string>{root + "/B"});

    // The moved Bubble's documents follow it; the literals still name it by its key.
    const auto& files = references.snapshot().files;
    EXPECT_FALSE(files.contains(root + "/B/inner.md"));
    ASSERT_TRUE(files.contains(root + "/C/inner.md"));
    const std::string notes = root + "/A/notes.md";
    const std::string memory = PathReferenceIndex::canonical(internalB / "memory.md");
    EXPECT_EQ(references.reverse().at(kKeyB),
              (std::set<std::string>{memory, notes, root + "/C/inner.md"}));
    EXPECT_EQ(files.at(notes).references.at(0).targetUUID, kKeyB);

    // And the file says so too.
    const PathReferenceSnapshot stored = PathReferenceSnapshot::decode(readFile(references.url()));
    EXPECT_EQ(stored, references.snapshot());
}

}  // namespace
}  // namespace velto::core::pathreferencejournal
