#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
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
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace restorationtests {

namespace fs = std::filesystem;
using storage::ContentHash;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kBubble = *base::Uuid::parse("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");

PlanTime at(long seconds) {
    return PlanTime(base::ReferenceDate::epoch) + std::chrono::seconds(seconds);
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class InternalIntegrityRestorationTest : public ::testing::Test, protected test::JournalFixture {
protected:
    InternalIntegrityRestorationTest() { fs::create_directories(bubble()); }

    InternalIntegrity integrity() const {
        return InternalIntegrity(layout, journal->gate(),
                                 storage::StorageEnvironment::system(disk));
    }
    PlanContext context() const {
        return PlanContext{
            journal->paths().root, layout,
            std::make_shared<storage::AtomicFile>(storage::StorageEnvironment::system(disk)),
            false};
    }
    fs::path bubble() const { return layout.directory(kBubble); }
    fs::path diagnostics() const { return dir / "diagnostics"; }
    fs::path tamperFolder(const InternalTamper& tamper) const {
        return bubble() / "history" / tamper.historyPath;
    }

    // A protected file accepted as `bytes` with 0640.
    fs::path accepted(const std::string& relative, const std::string& bytes) const {
        const fs::path file = bubble() / relative;
        writeFile(file, bytes);
        fs::permissions(file, fs::perms(0640));
        integrity().accept(file, ContentHash::sha256(bytes));
        return file;
    }
    std::vector<InternalTamper> check(long seconds = 100) const {
        return integrity().check(kBubble, diagnostics(), at(seconds));
    }
    // The one difference the check finds now.
    InternalTamper found() const {
        const auto all = check();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? InternalTamper{} : all.front();
    }
    ChangePlan plan(const InternalTamper& tamper) const {
        return integrity().restorationPlan(tamper, context(), at(200));
    }
    void run(const ChangePlan& plan) {
        LegacyChangeSubmitter(std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {
        })).submit(plan, std::nullopt, nullptr, {});
    }
};

TEST_F(InternalIntegrityRestorationTest, AModifiedFileIsPutBackWithItsBytesAndPermissions) {
    const fs::path file = accepted("skill.md", "accepted skill");
    writeFile(file, "edited outside");
    fs::permissions(file, fs::perms(0600));
    const InternalTamper tamper = found();

    const ChangePlan restoring = plan(tamper);
    EXPECT_EQ(restoring.title, "恢复内部文件改前版本");
    EXPECT_EQ(restoring.kind, ChangeKind::fileArea);
    EXPECT_EQ(restoring.initiator, ChangeInitiator::user);
    EXPECT_EQ(restoring.createdAt, at(200));
    EXPECT_EQ(restoring.subjects, std::vector<base::Uuid>{kBubble});
    EXPECT_TRUE(restoring.scopes.empty());
    EXPECT_TRUE(restoring.preconditions.empty());
    EXPECT_TRUE(restoring.fixups.empty());
    ASSERT_EQ(restoring.steps.size(), 1u);
    const PlanStep& write = restoring.steps.back();
    EXPECT_EQ(write.kind, PlanStep::Kind::write);
    EXPECT_EQ(write.path,
              StoredPath::bubble(kBubble, storage::RelativePath(std::string_view("skill.md"))));
    ASSERT_TRUE(write.content);
    EXPECT_EQ(write.content->sha256, ContentHash::sha256("accepted skill"));
    EXPECT_EQ(write.previous, StepContent::digest(ContentHash::sha256("edited outside")));
    EXPECT_EQ(write.permissions, 0640);
    EXPECT_FALSE(write.to);
    EXPECT_FALSE(write.identity);
    // Planning writes nothing.
    EXPECT_EQ(readFile(file), "edited outside");

    run(restoring);
    EXPECT_EQ(readFile(file), "accepted skill");
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(check(300).empty());
    // The tamper folder stays in the history.
    EXPECT_TRUE(fs::exists(tamperFolder(tamper) / "record.json"));
}

TEST_F(InternalIntegrityRestorationTest, ADeletedFileIsPutBackWithItsFolder) {
    const fs::path file = accepted("模板/深/a.md", "template");
    fs::remove_all(bubble() / "模板");
    const InternalTamper tamper = found();
    EXPECT_FALSE(tamper.afterHash);

    const ChangePlan restoring = plan(tamper);
    ASSERT_EQ(restoring.steps.size(), 3u);
    EXPECT_EQ(restoring.steps[0].kind, PlanStep::Kind::mkdir);
    EXPECT_EQ(restoring.steps[1].kind, PlanStep::Kind::mkdir);
    EXPECT_EQ(restoring.steps[2].kind, PlanStep::Kind::write);
    EXPECT_FALSE(restoring.steps[2].previous);
    EXPECT_EQ(restoring.steps[2].permissions, 0640);

    run(restoring);
    EXPECT_EQ(readFile(file), "template");
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(check(300).empty());
}

TEST_F(InternalIntegrityRestorationTest, RefusesWhatIsNotTheRecordedChangeAsTheCheckLeftIt) {
    const fs::path file = accepted("run.sh", "echo accepted");
    writeFile(file, "echo edited");
    const InternalTamper tamper = found();
    const fs::path record = tamperFolder(tamper) / "record.json";
    const fs::path before = tamperFolder(tamper) / "before";
    const std::string recordBytes = readFile(record);
    struct stat edited {};
    ASSERT_EQ(::lstat(file.c_str(), &edited), 0);
    using Kind = JournalError::Kind;

    std::string upper = tamper.id;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string other = tamper.id;
    other[0] = other[0] == 'a' ? 'b' : 'a';

    struct Case {
        const char* name;
        std::function<InternalTamper()> tamper;
        // Done before planning, undone after.
        std::function<void()> arrange;
        std::function<void()> undo;
        Kind kind;
        std::optional<fs::path> at;
    } cases[] = {
        {"an id of 63 characters",
         [&] {
             InternalTamper t = tamper;
             t.id.pop_back();
             t.historyPath = "tamper-" + t.id;
             return t;
         },
         {},
         {},
         Kind::invalidRecord,
         std::nullopt},
        {"a history path in another form",
         [&] {
             InternalTamper t = tamper;
             t.historyPath = "tamper-" + upper;
             return t;
         },
         {},
         {},
         Kind::invalidRecord,
         std::nullopt},
        {"a file that is not protected",
         [&] {
             InternalTamper t = tamper;
             t.file = "notes.md";
             return t;
         },
         {},
         {},
         Kind::invalidRecord,
         std::nullopt},
        {"a stored record of another change",
         [&] {
             InternalTamper t = tamper;
             t.id = other;
             t.historyPath = "tamper-" + other;
             return t;
         },
         [&] { fs::copy(tamperFolder(tamper), bubble() / "history" / ("tamper-" + other)); },
         [&] { fs::remove_all(bubble() / "history" / ("tamper-" + other)); }, Kind::conflict, file},
        {"a file edited again since the check", [&] { return tamper; },
         [&] { writeFile(file, "echo edited again"); },
         [&] {
             // Its bytes and time as the check found them.
             writeFile(file, "echo edited");
             const struct timespec times[2] = {edited.st_mtim, edited.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         Kind::conflict, file},
        {"an altered before copy", [&] { return tamper; },
         [&] {
             fs::permissions(before, fs::perms(0600));
             writeFile(before, "echo altered");
         },
         [&] { writeFile(before, "echo accepted"); }, Kind::invalidRecord, std::nullopt},
        {"a link on the record's path", [&] { return tamper; },
         [&] {
             fs::rename(tamperFolder(tamper), dir / "moved");
             fs::create_directory_symlink(dir / "moved", tamperFolder(tamper));
         },
         [&] {
             fs::remove(tamperFolder(tamper));
             fs::rename(dir / "moved", tamperFolder(tamper));
         },
         Kind::unsafePath, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        const auto error = errorOf<JournalError>([&] { plan(c.tamper()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        if (c.at) {
            EXPECT_EQ(error->url(), *c.at);
        }
        if (c.undo) c.undo();
    }
    // Each refusal left everything as it was: the tamper can still be put back.
    EXPECT_EQ(readFile(record), recordBytes);
    run(plan(tamper));
    EXPECT_EQ(readFile(file), "echo accepted");
}

}  // namespace restorationtests
}  // namespace
}  // namespace velto::core
