#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace steptests {

namespace fs = std::filesystem;
using storage::ContentHash;
using velto::test::errorOf;
using velto::test::writeFile;

const base::Uuid kBubble = *base::Uuid::parse("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f");

PlanTime at(long seconds) {
    return PlanTime(base::ReferenceDate::epoch) + std::chrono::seconds(seconds);
}

class InternalIntegrityStepTest : public ::testing::Test, protected test::JournalFixture {
protected:
    InternalIntegrityStepTest() { fs::create_directories(bubble()); }

    InternalIntegrity integrity() const {
        return InternalIntegrity(layout, journal->gate(),
                                 storage::StorageEnvironment::system(disk));
    }
    fs::path bubble() const { return layout.directory(kBubble); }
    fs::path diagnostics() const { return dir / "diagnostics"; }
    // The recorded fingerprint of `relative`: nothing for a file accepted as absent,
    // a missing baseline fails the test.
    std::optional<InternalFingerprint> baseline(const std::string& relative) const {
        const auto all = integrity().baselines(kBubble);
        EXPECT_TRUE(all.contains(relative)) << relative;
        if (!all.contains(relative)) return std::nullopt;
        return all.at(relative).fingerprint;
    }
    std::vector<std::string> reported() const {
        std::vector<std::string> files;
        for (const InternalTamper& tamper : integrity().check(kBubble, diagnostics(), at(100)))
            files.push_back(tamper.file);
        return files;
    }
    void completed(StepEffect::Value value) const { integrity().completed(StepEffect{value}); }
};

TEST_F(InternalIntegrityStepTest, AWriteIsAcceptedWithItsHash) {
    const fs::path file = bubble() / "skill.md";
    writeFile(file, "new skill");
    completed(StepEffect::Wrote{file, ContentHash::sha256("new skill")});
    EXPECT_EQ(baseline("skill.md")->sha256, ContentHash::sha256("new skill"));
    EXPECT_TRUE(reported().empty());

    // The file holds something else than the step wrote: someone changed it meanwhile.
    writeFile(file, "changed under the step");
    EXPECT_EQ(errorOf<JournalError>([&] {
                  completed(StepEffect::Wrote{file, ContentHash::sha256("new skill")});
              }),
              JournalError::conflict(file));
    EXPECT_EQ(baseline("skill.md")->sha256, ContentHash::sha256("new skill"));

    // Outside the protected files nothing is recorded.
    const fs::path notes = bubble() / "notes.md";
    writeFile(notes, "n");
    completed(StepEffect::Wrote{notes, std::string(64, '0')});
    EXPECT_FALSE(integrity().baselines(kBubble).contains("notes.md"));
}

TEST_F(InternalIntegrityStepTest, AMoveAcceptsTheDestinationThenTheSourceAsGone) {
    const fs::path from = bubble() / "模板" / "a.md";
    writeFile(from, "template");
    integrity().accept(from, std::nullopt);
    const fs::path to = bubble() / "模板" / "b.md";
    fs::rename(from, to);

    completed(StepEffect::Moved{from, to});
    EXPECT_EQ(baseline("模板/b.md")->sha256, ContentHash::sha256("template"));
    EXPECT_FALSE(baseline("模板/a.md"));
    EXPECT_TRUE(reported().empty());
}

TEST_F(InternalIntegrityStepTest, AMoveWhoseDestinationFailsLeavesTheSourceBaseline) {
    const fs::path from = bubble() / "模板" / "a.md";
    writeFile(from, "template");
    integrity().accept(from, std::nullopt);
    // The destination lies behind a link: it cannot be accepted.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", bubble() / "模板" / "linked");
    const fs::path to = bubble() / "模板" / "linked" / "a.md";
    fs::rename(from, to);

    EXPECT_ANY_THROW(completed(StepEffect::Moved{from, to}));
    EXPECT_EQ(baseline("模板/a.md")->sha256, ContentHash::sha256("template"));
}

TEST_F(InternalIntegrityStepTest, ACopiedTreeIsAcceptedWholeAndARemovalRecordsTheAbsence) {
    writeFile(bubble() / "提示词·脚本" / "one.md", "1");
    writeFile(bubble() / "提示词·脚本" / "deep" / "two.md", "2");
    completed(StepEffect::CopiedTree{bubble() / "提示词·脚本"});
    EXPECT_EQ(baseline("提示词·脚本/one.md")->sha256, ContentHash::sha256("1"));
    EXPECT_EQ(baseline("提示词·脚本/deep/two.md")->sha256, ContentHash::sha256("2"));

    fs::remove_all(bubble() / "提示词·脚本" / "deep");
    completed(StepEffect::Removed{bubble() / "提示词·脚本" / "deep"});
    EXPECT_FALSE(baseline("提示词·脚本/deep/two.md"));
    EXPECT_EQ(baseline("提示词·脚本/one.md")->sha256, ContentHash::sha256("1"));
    EXPECT_TRUE(reported().empty());
}

TEST_F(InternalIntegrityStepTest, AChangedFolderRecordsNothing) {
    writeFile(bubble() / "模板" / "a.md", "a");
    completed(StepEffect::DirectoryChanged{bubble() / "模板"});
    EXPECT_TRUE(integrity().baselines(kBubble).empty());
    EXPECT_FALSE(fs::exists(dir / "pkg" / "integrity"));
}

// The journal reports every step it executes: a protected file it writes needs no
// acceptance of its own, and the next check finds nothing.
TEST_F(InternalIntegrityStepTest, AJournaledWriteOfAProtectedFileBecomesItsBaseline) {
    writeFile(bubble() / "meta.json", "{}");
    integrity().accept(bubble() / "meta.json", std::nullopt);

    PlanContext context{
        journal->paths().root, layout,
        std::make_shared<storage::AtomicFile>(storage::StorageEnvironment::system(disk)), false};
    PlanBuilder builder(ChangeKind::fileArea, "写入", context, disk, {kBubble});
    const std::string bytes = R"({"hidden":true})";
    builder.write(bubble() / "meta.json", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    builder.write(bubble() / "模板" / "new.md", std::vector<std::uint8_t>{'x'});
    LegacyChangeSubmitter(std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {
    })).submit(builder.plan(), std::nullopt, nullptr, {});

    EXPECT_EQ(velto::test::readFile(bubble() / "meta.json"), bytes);
    EXPECT_EQ(baseline("meta.json")->sha256, ContentHash::sha256(bytes));
    EXPECT_EQ(baseline("模板/new.md")->sha256, ContentHash::sha256("x"));
    EXPECT_TRUE(reported().empty());
}

}  // namespace steptests
}  // namespace
}  // namespace velto::core
