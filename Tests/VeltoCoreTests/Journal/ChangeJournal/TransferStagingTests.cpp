// A copying transfer into a Bubble's internal folder stages its copy beside that folder, in
// the store's own folder, where nothing but the record's staging access root lets a change
// act. Such a root is accepted only as this record's staging of a move into a place the
// record may touch anyway; every other root there stays refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::transferstaging {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Kind = JournalOperation::Kind;

class TransferStagingTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A forced copy of the library folder "data" into the internal folder of `bubble`.
    JournalPlan transferIntoThePackage() const {
        writeFile(library / "data" / "a.md", "a");
        writeFile(library / "data" / "sub" / "b.md", "b");
        ChangeRecord record = test::recordOf({});
        record.kind = ChangeKind::migrate;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        record.subjects = {bubble};
        JournalPlan plan(std::move(record),
                         StoreFiles::open(layout, storage::StorageEnvironment::system(disk)));
        plan.transfer(library / "data", layout.directory(bubble), true);
        return plan;
    }

    fs::path stagingOf(const ChangeRecord& record, int step) const {
        return layout.internalRoot /
               (".velto-copy-" + record.id.uuidString() + "-" + std::to_string(step));
    }

    std::optional<JournalError> refusal(const ChangeRecord& record) {
        auto held = journal->enter();
        return errorOf<JournalError>(
            [&] { journal->validate(held, record, journal->runner(record)); });
    }

    base::Uuid bubble = base::Uuid::random();
};

TEST_F(TransferStagingTest, ACopyIntoABubblesInternalFolderRunsAndLeavesNoStaging) {
    JournalPlan plan = transferIntoThePackage();
    const fs::path staging = stagingOf(plan.record(), 0);
    ASSERT_TRUE(plan.record().accessRoots);
    EXPECT_EQ(plan.record().accessRoots->front(), staging.native());

    ChangeRecord finished;
    {
        auto held = journal->enter();
        finished = journal->executeJournalPlan(held, plan);
    }
    EXPECT_EQ(finished.status, ChangeRecord::Status::completed);
    EXPECT_EQ(readFile(layout.directory(bubble) / "a.md"), "a");
    EXPECT_EQ(readFile(layout.directory(bubble) / "sub" / "b.md"), "b");
    EXPECT_FALSE(fs::exists(layout.directory(bubble) / ".velto-complete"));
    EXPECT_FALSE(fs::exists(library / "data"));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(TransferStagingTest, OnlyThisRecordsStagingBesideADestinationItMayTouchIsAccepted) {
    const ChangeRecord planned = transferIntoThePackage().record();
    const fs::path staging = stagingOf(planned, 0);
    ASSERT_TRUE(planned.accessRoots);
    EXPECT_FALSE(refusal(planned));

    const auto renamed = [&](const fs::path& root) {
        ChangeRecord record = planned;
        for (ChangeStep& step : record.steps) {
            if (step.args.path == staging.native()) step.args.path = root.native();
            if (step.args.to == staging.native()) step.args.to = root.native();
        }
        record.accessRoots = std::vector<std::string>{root.native()};
        return record;
    };
    const base::Uuid other = base::Uuid::random();
    struct Case {
        const char* what;
        ChangeRecord record;
        fs::path root;
    };
    std::vector<Case> cases;
    cases.push_back({"named for another record",
                     renamed(layout.internalRoot / (".velto-copy-" + other.uuidString() + "-0")),
                     layout.internalRoot / (".velto-copy-" + other.uuidString() + "-0")});
    cases.push_back(
        {"named with a lower-case record id",
         renamed(layout.internalRoot / (".velto-copy-" + planned.id.lowercaseString() + "-0")),
         layout.internalRoot / (".velto-copy-" + planned.id.lowercaseString() + "-0")});
    cases.push_back(
        {"named without a step number",
         renamed(layout.internalRoot / (".velto-copy-" + planned.id.uuidString() + "-")),
         layout.internalRoot / (".velto-copy-" + planned.id.uuidString() + "-")});
    cases.push_back({"another Bubble's internal folder", renamed(layout.directory(other)),
                     layout.directory(other)});
    {
        // The destination belongs to a Bubble the change does not concern.
        ChangeRecord record = planned;
        record.subjects = {other};
        cases.push_back({"beside a Bubble that is no subject", record, staging});
    }
    {
        // Nothing moves out of it to a place beside it.
        ChangeRecord record = planned;
        std::erase_if(record.steps,
                      [](const ChangeStep& step) { return step.args.op == Kind::move; });
        for (std::size_t i = 0; i < record.steps.size(); ++i)
            record.steps[i].index = static_cast<std::int64_t>(i);
        cases.push_back({"without a move out of it", record, staging});
    }
    {
        // Its copy moves away, into the library, not beside it.
        ChangeRecord record = planned;
        for (ChangeStep& step : record.steps) {
            if (step.args.op == Kind::move) step.args.to = (library / "elsewhere").native();
        }
        cases.push_back({"moving its copy elsewhere", record, staging});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.record), JournalError::unsafePath(c.root));
    }
}

// A composed plan declares each staging folder as one of its places; staged inside the library
// and inside a Bubble's internal folder, the record names it as an access root there.
TEST_F(TransferStagingTest, AComposedForcedCopyIntoTheLibraryAndIntoABubbleRuns) {
    writeFile(library / "folder" / "x.md", "x");
    writeFile(library / "boards" / "b.board", "b");
    fs::create_directories(layout.directory(bubble));
    const storage::LibraryRoot root = journal->paths().root;
    PlanContext context{
        root, layout,
        std::make_shared<storage::AtomicFile>(storage::StorageEnvironment::system(disk)), false};
    PlanBuilder builder(ChangeKind::organize, "整理", std::move(context), disk, {bubble},
                        ChangeInitiator::system, base::Uuid::random(), PlanBuilder::currentTime());
    builder.transfer(root.url() / "folder", root.url() / "moved" / "folder", true);
    builder.transfer(root.url() / "boards", layout.boards(bubble), true);

    LegacyChangeSubmitter submitter(
        std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {}));
    const ChangeOutcome outcome = submitter.submit(builder.plan(), std::nullopt, nullptr, {});
    EXPECT_EQ(outcome.status, EndStatus::completed);
    EXPECT_EQ(readFile(library / "moved" / "folder" / "x.md"), "x");
    EXPECT_EQ(readFile(layout.boards(bubble) / "b.board"), "b");
    EXPECT_FALSE(fs::exists(library / "folder"));
    EXPECT_FALSE(fs::exists(library / "boards"));
    for (const fs::path& top : {library, layout.package()}) {
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            EXPECT_FALSE(it->path().filename().native().starts_with(".velto-copy-")) << it->path();
        }
    }
}

}  // namespace
}  // namespace velto::core::transferstaging
