// The inbox working folders of the older layout, migrated by the Bubble store on a real
// library, package and record journal: what moves, what stays, what is refused and logged,
// and a migration killed part-way and settled by the journal before the next clean-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Operations/StoreFixture.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/Migrations/LegacyInboxMigration.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"

namespace velto::core::storetest {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kSession = *base::Uuid::parse("0E7A5C1B-93D4-4F2A-8B61-7C3D2E1F0A9B");

class LegacyInboxTest : public ::testing::Test, protected StoreFixture {
protected:
    fs::path inbox() const { return LegacyInboxMigration::inboxFolder(library); }
    fs::path working(const base::Uuid& uuid = kSession) const {
        return inbox() / uuid.uuidString();
    }
    fs::path destination(const base::Uuid& uuid = kSession) const { return layout.inbox(uuid); }
    fs::path record(const base::Uuid& uuid = kSession) const {
        return layout.inboxHistory(uuid) / (uuid.uuidString() + ".json");
    }

    // The archived changes of the library's journal.
    std::vector<ChangeRecord> history() {
        const auto journal = store->journal(library);
        auto held = journal->enter();
        std::vector<ChangeRecord> out;
        for (const fs::path& file : journal->records(held, "history"))
            if (auto read = journal->readHistory(held, file)) out.push_back(std::move(*read));
        return out;
    }
    std::size_t active() {
        const auto journal = store->journal(library);
        auto held = journal->enter();
        return journal->records(held, "active").size();
    }

    // The clean-up with its log captured.
    std::vector<base::LogRecord> cleanup() {
        base::ScopedLogCapture log;
        store->cleanupLegacyInbox(library);
        return log.records();
    }
};

std::size_t failures(const std::vector<base::LogRecord>& log, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& entry : log) {
        EXPECT_EQ(entry.category, "LegacyInbox");
        EXPECT_EQ(entry.level, base::LogLevel::error);
        if (entry.message.starts_with(prefix)) ++count;
    }
    return count;
}

TEST_F(LegacyInboxTest, AFolderHoldingOnlyHiddenDataMovesItAndIsRemovedInOneMigrateChange) {
    writeFile(working() / ".bubble" / "history" / "notes.jsonl", "{\"a\":1}\n");
    writeFile(working() / ".bubble" / "白板" / "b.html", "<p>");
    EXPECT_TRUE(cleanup().empty());

    EXPECT_EQ(readFile(destination() / "history" / "notes.jsonl"), "{\"a\":1}\n");
    EXPECT_EQ(readFile(destination() / "白板" / "b.html"), "<p>");
    EXPECT_FALSE(fs::exists(working()));
    EXPECT_TRUE(fs::is_directory(inbox()));
    const auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, ChangeKind::migrate);
    EXPECT_EQ(changes[0].title, "迁移旧 inbox");
    EXPECT_EQ(changes[0].initiator, ChangeInitiator::system);
    EXPECT_EQ(changes[0].status, ChangeRecord::Status::completed);
    EXPECT_TRUE(changes[0].subjects.empty());
    EXPECT_EQ(active(), 0u);

    // Nothing is left to do: the next scan records nothing.
    EXPECT_TRUE(cleanup().empty());
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(LegacyInboxTest, ARecordedConversationKeepsItsWorkingFolder) {
    const struct {
        const char* name;
        bool recordInPackage;
        bool recordInHiddenData;
    } cases[] = {{"record already in the package", true, false},
                 {"record brought by the hidden data", false, true}};
    for (const auto& c : cases) {
        const base::Uuid session = base::Uuid::random();
        const std::string name = session.uuidString() + ".json";
        if (c.recordInPackage) writeFile(record(session), "{}");
        if (c.recordInHiddenData) writeFile(working(session) / ".bubble" / "history" / name, "{}");
        writeFile(working(session) / ".bubble" / "history" / (session.uuidString() + ".jsonl"),
                  "x\n");
        writeFile(working(session) / "draft.md", "work");
        EXPECT_TRUE(cleanup().empty()) << c.name;
        EXPECT_EQ(readFile(record(session)), "{}") << c.name;
        EXPECT_EQ(readFile(layout.inboxHistory(session) / (session.uuidString() + ".jsonl")), "x\n")
            << c.name;
        EXPECT_FALSE(fs::exists(working(session) / ".bubble")) << c.name;
        EXPECT_EQ(readFile(working(session) / "draft.md"), "work") << c.name;
    }
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(LegacyInboxTest, WhatIsLeftAloneAndWhatIsRemoved) {
    // Not a UUID: never touched.
    writeFile(inbox() / "notes" / ".bubble" / "a", "a");
    writeFile(inbox() / "README", "r");
    // An adoption under way owns the conversation's data.
    const base::Uuid adopting = base::Uuid::random();
    writeFile(destination(adopting) / "adoption.json", "{}");
    writeFile(working(adopting) / ".bubble" / "a", "a");
    // Something other than the hidden data stays on disk beside it.
    const base::Uuid busy = base::Uuid::random();
    writeFile(working(busy) / ".bubble" / "a", "a");
    writeFile(working(busy) / ".DS_Store", "d");
    // Nothing to move, no record and no inbox folder: nothing is planned.
    const base::Uuid bare = base::Uuid::random();
    fs::create_directories(working(bare));
    // Emptied earlier, no record, while its inbox folder exists: removed.
    const base::Uuid emptied = base::Uuid::random();
    fs::create_directories(working(emptied));
    fs::create_directories(destination(emptied));
    // A lower-case name is a working folder too.
    const base::Uuid lower = base::Uuid::random();
    writeFile(inbox() / lower.lowercaseString() / ".bubble" / "a", "lower");

    EXPECT_TRUE(cleanup().empty());
    EXPECT_EQ(readFile(inbox() / "notes" / ".bubble" / "a"), "a");
    EXPECT_EQ(readFile(inbox() / "README"), "r");
    EXPECT_EQ(readFile(working(adopting) / ".bubble" / "a"), "a");
    EXPECT_FALSE(fs::exists(destination(adopting) / "a"));
    EXPECT_EQ(readFile(destination(busy) / "a"), "a");
    EXPECT_EQ(readFile(working(busy) / ".DS_Store"), "d");
    EXPECT_FALSE(fs::exists(working(busy) / ".bubble"));
    EXPECT_TRUE(fs::is_directory(working(bare)));
    EXPECT_FALSE(fs::exists(destination(bare)));
    EXPECT_FALSE(fs::exists(working(emptied)));
    EXPECT_EQ(readFile(destination(lower) / "a"), "lower");
    EXPECT_FALSE(fs::exists(inbox() / lower.lowercaseString()));
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(LegacyInboxTest, ALibraryWithoutAnInboxFolderLogsNothing) {
    EXPECT_TRUE(cleanup().empty());
    fs::create_directories(library / ".velto");
    EXPECT_TRUE(cleanup().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(LegacyInboxTest, AFailedAdoptionRecoveryIsLoggedAndTheMigrationGoesOn) {
    writeFile(working() / ".bubble" / "a", "a");
    const LegacyInboxMigration migration{
        .storage = BubbleStorage::open(layout, storage::AtomicFile(environment()),
                                       std::make_shared<NoIntegrity>()),
        .fileSystem = files,
        .recoverAdoptions =
            [](const fs::path&) { throw std::runtime_error("adoption record unreadable"); },
        .writer = [&](const fs::path& root) -> std::shared_ptr<ChangeSubmitting> {
            return std::make_shared<LegacyChangeSubmitter>(store->journal(root));
        },
    };
    base::ScopedLogCapture log;
    migration.cleanupLegacyInbox(library);
    EXPECT_EQ(failures(log.records(), "inbox adoption 恢复失败："), 1u);
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_EQ(readFile(destination() / "a"), "a");
    EXPECT_FALSE(fs::exists(working()));
}

TEST_F(LegacyInboxTest, AnIdenticalFileIsAcceptedAndADifferentOneLeavesTheFolderForLater) {
    const base::Uuid same = base::Uuid::random(), different = base::Uuid::random();
    writeFile(destination(same) / "a.txt", "one");
    writeFile(working(same) / ".bubble" / "a.txt", "one");
    writeFile(destination(different) / "a.txt", "one");
    writeFile(working(different) / ".bubble" / "a.txt", "two");

    const auto log = cleanup();
    EXPECT_EQ(failures(log, "旧 inbox 清理失败，保留待重试："), 1u);
    EXPECT_FALSE(fs::exists(working(same)));
    EXPECT_EQ(readFile(destination(same) / "a.txt"), "one");
    EXPECT_EQ(readFile(working(different) / ".bubble" / "a.txt"), "two");
    EXPECT_EQ(readFile(destination(different) / "a.txt"), "one");
    EXPECT_EQ(history().size(), 1u);

    // Once the clash is gone, the next scan moves it.
    fs::remove(destination(different) / "a.txt");
    EXPECT_TRUE(cleanup().empty());
    EXPECT_EQ(readFile(destination(different) / "a.txt"), "two");
    EXPECT_FALSE(fs::exists(working(different)));
}

// What an agent can write in its working folder never steers the migration: the folder is
// logged and left exactly as it was, and nothing reaches the package.
TEST_F(LegacyInboxTest, UntrustedWorkingFoldersAreLoggedAndLeftAsTheyAre) {
    const fs::path outside = dir / "outside";
    writeFile(outside / ".bubble" / "a", "outside");
    const base::Uuid target = bubble(library / "Target");
    writeFile(layout.directory(target) / "meta.json", "{}");

    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> make;
    } cases[] = {
        {"a planted identity marker",
         [&](const fs::path& folder) {
             writeFile(folder / ".velto-id", BubbleMarker::text(target));
             writeFile(folder / ".bubble" / "notes.md", "n");
         }},
        {"a symbolic link as the working folder",
         [&](const fs::path& folder) {
             fs::create_directories(folder.parent_path());
             fs::create_directory_symlink(outside, folder);
         }},
        {"a symbolic link as the hidden data",
         [&](const fs::path& folder) {
             fs::create_directories(folder);
             fs::create_directory_symlink(outside / ".bubble", folder / ".bubble");
         }},
        {"a symbolic link inside the hidden data",
         [&](const fs::path& folder) {
             writeFile(folder / ".bubble" / "a", "a");
             fs::create_symlink(outside / ".bubble" / "a", folder / ".bubble" / "link");
         }},
        {"an executable file",
         [&](const fs::path& folder) {
             writeFile(folder / ".bubble" / "history" / "x.jsonl", "x");
             writeFile(folder / ".bubble" / "tools" / "run.sh", "#!/bin/sh\n");
             fs::permissions(folder / ".bubble" / "tools" / "run.sh", fs::perms::owner_exec,
                             fs::perm_options::add);
         }},
        {"a planted adoption marker",
         [&](const fs::path& folder) {
             writeFile(folder / ".bubble" / "adoption.json", "{\"bubble\":\"x\"}");
         }},
        {"a planted settings record",
         [&](const fs::path& folder) { writeFile(folder / ".bubble" / "meta.json", "{}"); }},
    };
    for (const auto& c : cases) {
        const base::Uuid session = base::Uuid::random();
        c.make(working(session));
        const auto log = cleanup();
        EXPECT_EQ(failures(log, "旧 inbox 清理失败，保留待重试："), 1u) << c.name;
        EXPECT_EQ(log.size(), 1u) << c.name;
        EXPECT_FALSE(fs::exists(destination(session))) << c.name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(working(session)))) << c.name;
        // The next scan tries again, and refuses again.
        EXPECT_EQ(failures(cleanup(), "旧 inbox 清理失败，保留待重试："), 1u) << c.name;
        fs::remove_all(working(session));
    }
    EXPECT_EQ(readFile(outside / ".bubble" / "a"), "outside");
    EXPECT_EQ(readFile(layout.directory(target) / "meta.json"), "{}");
    EXPECT_FALSE(fs::exists(layout.directory(target) / "notes.md"));
    EXPECT_TRUE(history().empty());
}

TEST_F(LegacyInboxTest, AnInboxFolderThatIsALinkIsNeverListed) {
    const fs::path elsewhere = dir / "elsewhere";
    writeFile(elsewhere / kSession.uuidString() / ".bubble" / "a", "a");
    fs::create_directories(library / ".velto");
    fs::create_directory_symlink(elsewhere, inbox());
    const auto log = cleanup();
    EXPECT_EQ(failures(log, "旧 inbox 枚举失败："), 1u);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(readFile(elsewhere / kSession.uuidString() / ".bubble" / "a"), "a");
    EXPECT_FALSE(fs::exists(destination()));
}

// The child: migrates the working folder of the library it is given and waits to be killed
// once the change's first step is done.
TEST(LegacyInboxCrashChild, DISABLED_Role) {
    const auto dir = harness::environmentValue("VELTO_INBOX_DIR");
    ASSERT_TRUE(dir);
    StoreFixture fixture;
    fixture.library = fs::path(*dir) / "Library";
    fixture.layout = StoreLayout{fs::path(*dir) / "pkg" / "bubbles"};
    fixture.store = fixture.makeStore();
    fixture.store->journal(fixture.library)
        ->testHooks()
        ->setHandler([](const JournalTestHooks::Point& point) {
            if (point != JournalTestHooks::Point::done(0)) return;
            harness::signalReadiness();
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    fixture.store->cleanupLegacyInbox(fixture.library);
    FAIL() << "the migration ran past the point it was to be killed at";
}

TEST_F(LegacyInboxTest, AMigrationKilledPartWayIsFinishedByTheJournalBeforeTheNextCleanup) {
    // Two entries in an existing destination: their moves are two steps, the child dies after
    // the first, before the folders are removed.
    writeFile(destination() / "keep", "k");
    writeFile(working() / ".bubble" / "a", "a");
    writeFile(working() / ".bubble" / "b", "b");

    const fs::path log = dir / "child.log";
    harness::HarnessChildProcess child =
        harness::spawnHarnessChild(log, {"VELTO_INBOX_DIR=" + dir.native()}, true,
                                   "--gtest_filter=LegacyInboxCrashChild.DISABLED_Role");
    const bool reached = harness::awaitReadiness(child);
    ::kill(child.pid, SIGKILL);
    const int status = harness::waitHarnessChild(child);
    ASSERT_TRUE(reached) << readFile(log);
    ASSERT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(readFile(destination() / "a"), "a");
    EXPECT_TRUE(fs::exists(working() / ".bubble" / "b"));
    EXPECT_EQ(active(), 1u);

    // The next scan prepares the journal first, which carries the change to its end.
    const auto journal = store->journal(library);
    {
        auto held = journal->enter();
        journal->recover(held);
    }
    EXPECT_EQ(active(), 0u);
    EXPECT_TRUE(cleanup().empty());
    EXPECT_EQ(readFile(destination() / "a"), "a");
    EXPECT_EQ(readFile(destination() / "b"), "b");
    EXPECT_EQ(readFile(destination() / "keep"), "k");
    EXPECT_FALSE(fs::exists(working()));
    const auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].status, ChangeRecord::Status::completed);
}

}  // namespace
}  // namespace velto::core::storetest
