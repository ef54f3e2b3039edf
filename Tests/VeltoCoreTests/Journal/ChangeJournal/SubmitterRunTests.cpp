#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::RelativePath;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

class SubmitterRunTest : public ::testing::Test, protected test::JournalFixture {
protected:
    LegacyChangeSubmitter submitter(StepRunner::Recycle recycling = {}) {
        return LegacyChangeSubmitter(
            std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {}),
            std::move(recycling));
    }
    fs::path libraryURL() const { return journal->paths().root.url(); }

    // A plan that writes `text` into the library file `name`.
    ChangePlan writing(const std::string& name, std::string_view text) const {
        ChangePlan plan(base::Uuid::random(), ChangeKind::create, "新建「" + name + "」",
                        ChangeInitiator::user, PlanTime{}, {subject});
        PlanStep write;
        write.kind = PlanStep::Kind::write;
        write.path = StoredPath::library(RelativePath(name));
        write.content = StepContent::inlineBytes(bytesOf(text));
        plan.steps.push_back(std::move(write));
        return plan;
    }
    // A plan that sends the library file `name` to the trash.
    ChangePlan trashing(const std::string& name) const {
        ChangePlan plan(base::Uuid::random(), ChangeKind::trash, "删除「" + name + "」",
                        ChangeInitiator::user, PlanTime{});
        PlanStep trash;
        trash.kind = PlanStep::Kind::trash;
        trash.path = StoredPath::library(RelativePath(name));
        trash.identity = PlanFiles(disk).diskIdentity(libraryURL() / name);
        plan.steps.push_back(std::move(trash));
        return plan;
    }
    // Moves an item into the fixture's trash under `prefix` + its name.
    StepRunner::Recycle trashAs(std::string prefix, std::vector<fs::path>& calls) {
        return [this, prefix, &calls](const fs::path& url) {
            calls.push_back(url);
            const fs::path to = dir / "trash" / "files" / (prefix + url.filename().string());
            fs::rename(url, to);
            return to;
        };
    }

    base::Uuid subject = base::Uuid::random();
};

const fs::path* wroteURL(const StepEffect& effect) {
    const auto* wrote = std::get_if<StepEffect::Wrote>(&effect.value);
    return wrote ? &wrote->url : nullptr;
}

TEST_F(SubmitterRunTest, ASubmittedPlanRunsAndGivesItsOutcome) {
    const ChangePlan plan = writing("a.md", "hello");
    const ChangeOutcome outcome = submitter().submit(plan, std::nullopt, nullptr, {});

    EXPECT_EQ(readFile(libraryURL() / "a.md"), "hello");
    EXPECT_EQ(outcome.id, plan.id);
    EXPECT_EQ(outcome.sequence, 1);
    EXPECT_EQ(outcome.status, EndStatus::completed);
    EXPECT_FALSE(outcome.replanned);
    EXPECT_EQ(outcome.subjects, std::vector<base::Uuid>{subject});
    EXPECT_FALSE(outcome.resolution);
    ASSERT_EQ(outcome.effects.size(), 1u);
    ASSERT_TRUE(wroteURL(outcome.effects[0]));
    EXPECT_EQ(*wroteURL(outcome.effects[0]), libraryURL() / "a.md");
    EXPECT_TRUE(fs::exists(journalFolder() / "history" / (plan.id.uuidString() + ".json")));

    // The next change is numbered after it; a basis of this journal lets it run.
    const ChangeBasis basis{journal->generation(),
                            {{libraryURL() / "a.md", storage::ContentHash::sha256("hello")}}};
    EXPECT_EQ(submitter().submit(writing("b.md", "b"), basis, nullptr, {}).sequence, 2);
}

TEST_F(SubmitterRunTest, AFileBodyOfThePlanIsStoredAsABlobAndWritten) {
    const fs::path source = dir / "outside" / "body.bin";
    const std::string text(70'000, 'x');
    writeFile(source, text);
    const std::string digest = storage::ContentHash::sha256(text);

    ChangePlan plan(base::Uuid::random(), ChangeKind::import, "导入", ChangeInitiator::user,
                    PlanTime{});
    plan.scopes = {dir / "outside"};
    PlanStep write;
    write.kind = PlanStep::Kind::write;
    write.path = StoredPath::library(RelativePath("body.bin"));
    StepContent body;
    body.sha256 = digest;
    body.file = StepContent::File{StoredPath::scope(0, RelativePath("body.bin")),
                                  static_cast<std::int64_t>(text.size())};
    write.content = body;
    plan.steps.push_back(std::move(write));

    submitter().submit(plan, std::nullopt, nullptr, {});
    EXPECT_EQ(readFile(libraryURL() / "body.bin"), text);
    EXPECT_EQ(readFile(journalFolder() / "blobs" / digest), text);
}

TEST_F(SubmitterRunTest, TheValidationSeesTheOutcomeOnceEveryStepIsDone) {
    std::optional<ChangeOutcome> seen;
    bool written = false;
    const ChangeOutcome outcome = submitter().submit(
        writing("a.md", "hello"), std::nullopt, nullptr, [&](const ChangeOutcome& checked) {
            seen = checked;
            written = fs::exists(libraryURL() / "a.md");
        });
    ASSERT_TRUE(seen);
    EXPECT_TRUE(written);
    EXPECT_EQ(seen->id, outcome.id);
    EXPECT_EQ(seen->sequence, outcome.sequence);
    EXPECT_EQ(seen->status, EndStatus::completed);
    EXPECT_EQ(seen->effects.size(), 1u);
}

TEST_F(SubmitterRunTest, AFailingValidationOfAChangeInPlaceIsSettledAndReported) {
    const JournalError failure = JournalError::conflict(libraryURL() / "a.md");
    const ChangeOutcome outcome =
        submitter().submit(writing("a.md", "hello"), std::nullopt, nullptr,
                           [&](const ChangeOutcome&) { throw failure; });
    EXPECT_EQ(readFile(libraryURL() / "a.md"), "hello");
    ASSERT_TRUE(outcome.resolution);
    EXPECT_EQ(outcome.resolution->action, ChangeAttentionAction::continue_);
    EXPECT_TRUE(outcome.resolution->automatic);
    EXPECT_EQ(outcome.resolution->reason,
              "改动已完成，收尾检查提示：" + ErrorDescription::describe(failure));
    EXPECT_EQ(outcome.status, EndStatus::completed);
}

TEST_F(SubmitterRunTest, AFailingValidationOfAChangeNotInPlaceFailsTheSubmission) {
    // The validation removes what the change wrote: the change cannot be called done, and
    // the journal keeps it as it stands.
    const ChangePlan plan = writing("a.md", "hello");
    const auto interrupted = errorOf<ChangeInterruption>([&] {
        submitter().submit(plan, std::nullopt, nullptr, [&](const ChangeOutcome&) {
            fs::remove(libraryURL() / "a.md");
            throw JournalError::conflict(libraryURL() / "a.md");
        });
    });
    ASSERT_TRUE(interrupted);
    EXPECT_FALSE(fs::exists(libraryURL() / "a.md"));
    const fs::path archived = journalFolder() / "history" / (plan.id.uuidString() + ".json");
    ASSERT_TRUE(fs::exists(archived));
    EXPECT_EQ(LegacyRecordCodec::read(archived, *disk).status, ChangeRecord::Status::kept);
}

TEST_F(SubmitterRunTest, TrashStepsUseTheGivenRecyclerThenTheSubmittersThenTheJournals) {
    struct MovingRecycler final : storage::Recycler {
        explicit MovingRecycler(fs::path files) : files(std::move(files)) {}
        fs::path recycle(const fs::path& url) override {
            const fs::path to = files / ("recycler-" + url.filename().string());
            fs::rename(url, to);
            return to;
        }
        std::vector<fs::path> receiptRoots() const override { return {}; }
        fs::path files;
    };
    const fs::path trash = dir / "trash" / "files";
    std::vector<fs::path> own;
    LegacyChangeSubmitter withOwn = submitter(trashAs("own-", own));

    writeFile(libraryURL() / "a.md", "a");
    withOwn.submit(trashing("a.md"), std::nullopt, std::make_shared<MovingRecycler>(trash), {});
    EXPECT_TRUE(fs::exists(trash / "recycler-a.md"));
    EXPECT_TRUE(own.empty());

    writeFile(libraryURL() / "b.md", "b");
    withOwn.submit(trashing("b.md"), std::nullopt, nullptr, {});
    EXPECT_TRUE(fs::exists(trash / "own-b.md"));
    EXPECT_EQ(own, std::vector<fs::path>{libraryURL() / "b.md"});

    writeFile(libraryURL() / "c.md", "c");
    submitter().submit(trashing("c.md"), std::nullopt, nullptr, {});
    EXPECT_TRUE(fs::exists(trash / "c.md"));
}

TEST_F(SubmitterRunTest, APreparedPlanIsSubmittedAndCountsAsAChange) {
    const ChangePreparation<int> prepared = submitter().prepare([&](ScanRepairing&) {
        return std::pair{7, std::optional<ChangePlan>{writing("a.md", "hello")}};
    });
    EXPECT_EQ(prepared.value, 7);
    ASSERT_TRUE(prepared.outcome);
    EXPECT_EQ(prepared.outcome->sequence, 1);
    EXPECT_TRUE(prepared.changed);
    EXPECT_EQ(readFile(libraryURL() / "a.md"), "hello");
}

TEST_F(SubmitterRunTest, APreparationLooksAtTheLibraryOnlyAfterRecovery) {
    // A change an earlier run saved and never started.
    const ChangePlan plan = writing("a.md", "hello");
    {
        auto held = journal->enter();
        ChangeRecord record = journal->legacyRecord(held, plan, {});
        record.sequence = 1;
        journal->save(held, record, JournalFile::Durability::full);
    }
    const fs::path active = journalFolder() / "active" / (plan.id.uuidString() + ".json");
    ASSERT_TRUE(fs::exists(active));

    const ChangePreparation<bool> prepared = submitter().prepare([&](ScanRepairing&) {
        return std::pair{fs::exists(active), std::optional<ChangePlan>{}};
    });
    EXPECT_FALSE(prepared.value);
    EXPECT_TRUE(fs::exists(journalFolder() / "history" / (plan.id.uuidString() + ".json")));
    EXPECT_FALSE(fs::exists(libraryURL() / "a.md"));
}

}  // namespace
}  // namespace velto::core
