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
#include "VeltoCore/Journal/JournalError.hpp"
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

}  // namespace
}  // namespace velto::core::transferstaging
