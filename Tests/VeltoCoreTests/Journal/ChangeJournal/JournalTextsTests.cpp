// The texts a change that fails its last check leaves for the user, word for word, from the
// record's failure through its question to the interruption the caller receives.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Error.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::journaltexts {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using Action = ChangeAttentionAction;
using Status = ChangeRecord::Status;

class Refusal : public base::Error {
public:
    explicit Refusal(std::string text) : base::Error("refusal"), text_(std::move(text)) {}
    std::string userMessage() const override { return text_; }

private:
    std::string text_;
};

class JournalTextsTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A change that writes `written` and whose last check finds a folder there instead and
    // refuses: its effects cannot be confirmed, and judging them fails.
    std::optional<ChangeInterruption> runReplacedByAFolder(const ChangeRecord& record,
                                                           const fs::path& written) {
        return errorOf<ChangeInterruption>([&] {
            auto held = journal->enter();
            (void)journal->executeRecord(
                held, record.id, record.kind, {},
                [&](const ChangeRecord&) {
                    fs::remove(written);
                    fs::create_directory(written);
                    throw Refusal("核对失败");
                },
                [&](ChangeJournal::Held&) { return record; });
        });
    }

    ChangeRecord planned(const fs::path& written) const {
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(written, "c"), ChangeStep::Status::pending)});
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    ChangeRecord stored(const char* folder, const base::Uuid& id) {
        return LegacyRecordCodec::read(journalFolder() / folder / LegacyRecordCodec::fileName(id),
                                       *disk);
    }
};

TEST_F(JournalTextsTest, ALastCheckThatCannotBeJudgedIsParkedWithBothFailures) {
    {
        auto held = journal->enter();
        journal->state(held).autoSettle = false;
    }
    const fs::path written = library / "c.md";
    const ChangeRecord record = planned(written);
    const auto interruption = runReplacedByAFolder(record, written);
    ASSERT_TRUE(interruption);

    const ChangeRecord parked = stored("attention", record.id);
    EXPECT_EQ(parked.status, Status::attention);
    EXPECT_EQ(parked.failure,
              "收尾核对未完成：「c.md」刚被移动或改名，这次操作已停止，请检查当前位置");
    ASSERT_TRUE(parked.attention);
    EXPECT_EQ(parked.attention->title, "整理");
    EXPECT_EQ(parked.attention->message, "上次「整理」未能完成：核对失败");
    EXPECT_EQ(parked.attention->actions, std::vector<Action>{Action::keep});
    EXPECT_EQ(interruption->userMessage(),
              "「整理」未全部完成；库内现有内容：" + written.string() +
                  "。请先核对现有内容，勿重复执行整次操作。"
                  "收尾核对未完成：「c.md」刚被移动或改名，这次操作已停止，请检查当前位置");
}

TEST_F(JournalTextsTest, ASettledKeepCarriesTheQuestionIntoEveryText) {
    const fs::path written = library / "c.md";
    const ChangeRecord record = planned(written);
    const auto interruption = runReplacedByAFolder(record, written);
    ASSERT_TRUE(interruption);

    const std::string reason = "自动保持现状：无法安全继续（上次「整理」未能完成：核对失败）";
    const ChangeRecord kept = stored("history", record.id);
    EXPECT_EQ(kept.status, Status::kept);
    ASSERT_TRUE(kept.resolution);
    EXPECT_EQ(kept.resolution->action, Action::keep);
    EXPECT_EQ(kept.resolution->reason, reason);
    EXPECT_TRUE(kept.resolution->automatic);
    EXPECT_EQ(kept.failure, reason);
    EXPECT_EQ(interruption->userMessage(), "「整理」未全部完成；库内现有内容：" + written.string() +
                                               "。请先核对现有内容，勿重复执行整次操作。" + reason);
}

}  // namespace
}  // namespace velto::core::journaltexts
