#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::changeoutcome {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using test::operation;
using test::recordOf;
using test::stepOf;

PlanTime at(std::int64_t seconds) {
    return PlanTime(std::chrono::seconds(seconds));
}

// An effect as text, so that a whole list compares at once.
std::string described(const StepEffect& effect) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, StepEffect::Wrote>)
                return "wrote " + value.url.string() + " " + value.sha256.value_or("-");
            if constexpr (std::is_same_v<T, StepEffect::Moved>)
                return "moved " + value.from.string() + " " + value.to.string();
            if constexpr (std::is_same_v<T, StepEffect::CopiedTree>)
                return "copied " + value.to.string();
            if constexpr (std::is_same_v<T, StepEffect::Removed>)
                return "removed " + value.url.string();
            if constexpr (std::is_same_v<T, StepEffect::DirectoryChanged>)
                return "changed " + value.url.string();
        },
        effect.value);
}

std::vector<std::string> described(const std::vector<StepEffect>& effects) {
    std::vector<std::string> texts;
    for (const StepEffect& effect : effects)
        texts.push_back(described(effect));
    return texts;
}

// Steps of every kind of effect; the move went elsewhere than planned, and its result says
// where.
ChangeRecord finished(ChangeRecord::Status status) {
    ChangeStep moved = stepOf(operation(Kind::move, "/L/A", fs::path("/L/B")));
    moved.result = operation(Kind::move, "/L/A", fs::path("/L/B 2"));
    ChangeRecord record = recordOf({
        stepOf(operation(Kind::mkdir, "/L/New/")),
        moved,
        stepOf(test::writing("/L/New/a.md", "甲")),
        stepOf(operation(Kind::copyTree, "/L/C", fs::path("/L/D"))),
        stepOf(operation(Kind::trash, "/L/Old"), ChangeStep::Status::skipped),
    });
    record.status = status;
    record.sequence = 42;
    record.subjects = {base::Uuid::random(), base::Uuid::random()};
    record.updatedAt = at(1'000);
    return record;
}

TEST(ChangeOutcome, CompletedRecordGivesEveryStepsEffectFromItsOperationAsCarriedOut) {
    ChangeRecord record = finished(ChangeRecord::Status::completed);
    record.finishedAt = at(2'000);
    record.replanned = 1;

    const ChangeOutcome outcome = ChangeJournal::outcome(record);

    EXPECT_EQ(outcome.id, record.id);
    EXPECT_EQ(outcome.sequence, 42);
    EXPECT_EQ(outcome.status, EndStatus::completed);
    EXPECT_TRUE(outcome.replanned);
    EXPECT_EQ(outcome.subjects, record.subjects);
    EXPECT_EQ(outcome.finishedAt, at(2'000));
    EXPECT_FALSE(outcome.resolution);
    const std::vector<std::string> expected = {
        "changed /L/New", "moved /L/A /L/B 2", "wrote /L/New/a.md " + test::contentOf("甲").sha256,
        "copied /L/D",    "removed /L/Old",
    };
    EXPECT_EQ(described(outcome.effects), expected);
}

TEST(ChangeOutcome, KeptRecordStaysKeptWithItsResolution) {
    ChangeRecord record = finished(ChangeRecord::Status::kept);
    record.resolution = ChangeResolution{ChangeAttentionAction::keep, "保持现状", true, at(1'500)};

    const ChangeOutcome outcome = ChangeJournal::outcome(record);

    EXPECT_EQ(outcome.status, EndStatus::kept);
    EXPECT_EQ(outcome.resolution, record.resolution);
    EXPECT_FALSE(outcome.replanned);
    // Never finished by the journal: the last save dates it.
    EXPECT_EQ(outcome.finishedAt, at(1'000));
    EXPECT_EQ(outcome.effects.size(), record.steps.size());
}

TEST(ChangeOutcome, RunningRecordUnderValidationIsTheCompletedChange) {
    const ChangeOutcome outcome = ChangeJournal::outcome(finished(ChangeRecord::Status::running));
    EXPECT_EQ(outcome.status, EndStatus::completed);
}

TEST(ChangeOutcome, RecordsItCannotDescribeAreInvalid) {
    ChangeRecord unnumbered = finished(ChangeRecord::Status::completed);
    unnumbered.sequence.reset();
    ChangeRecord lostDestination = finished(ChangeRecord::Status::completed);
    lostDestination.steps[1].result->to.reset();

    for (const ChangeRecord& record : {unnumbered, lostDestination}) {
        const auto error = velto::test::errorOf<JournalError>(
            [&] { static_cast<void>(ChangeJournal::outcome(record)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    }
}

}  // namespace
}  // namespace velto::core::changeoutcome
