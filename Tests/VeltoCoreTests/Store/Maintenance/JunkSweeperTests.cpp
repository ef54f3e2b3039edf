#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCoreTests/Store/Maintenance/SweepFixture.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::sweeptest {

class JunkSweeperTest : public ::testing::Test, protected SweepFixture {};

// What a case adds to a conversation before the sweep.
struct SweepCase {
    const char* name;
    std::optional<SweepFixture::Record> record;
    std::optional<std::string> log;
    std::function<void(SweepFixture&, const base::Uuid&)> arrange;
    bool removed;
};

std::vector<SweepCase> conversationCases(const SweepFixture& f) {
    using Record = SweepFixture::Record;
    const auto nothing = [](SweepFixture&, const base::Uuid&) {};
    return {
        {"greetingOnly", Record{}, kGreeting + kStatus + kNotice, nothing, true},
        {"emptyLog", Record{}, std::string(), nothing, true},
        {"noLog", Record{}, std::nullopt, nothing, true},
        {"blankLinesIgnored", Record{}, "  \r\n" + kGreeting + "\n \n", nothing, true},
        {"updatedExactlySessionAgeAgo", Record{.updatedAt = f.now - std::chrono::seconds(3600)},
         kGreeting, nothing, true},
        {"updatedOneSecondLater", Record{.updatedAt = f.now - std::chrono::seconds(3599)},
         kGreeting, nothing, false},
        {"userMessage", Record{}, kGreeting + kUser, nothing, false},
        {"partialReply", Record{}, kPartial, nothing, false},
        {"step", Record{}, kStep, nothing, false},
        {"undecodableLine", Record{}, kGreeting + "{oops\n", nothing, false},
        {"tabLine", Record{}, kGreeting + "\t\n", nothing, false},
        {"kindBubble", Record{.kind = "bubble"}, kGreeting, nothing, false},
        {"kindParent", Record{.kind = "parent"}, kGreeting, nothing, false},
        {"bubbleID", Record{.extra = R"("bubbleID":{"rawValue":"A"},)"}, kGreeting, nothing, false},
        {"bubbleUUID", Record{.extra = R"("bubbleUUID":"6F0D3B9E-6E4B-4C8E-9D51-0A7F4E1C2B3D",)"},
         kGreeting, nothing, false},
        {"workingFolderElsewhere", Record{.workingDirectory = f.library / "Elsewhere" / "x"},
         kGreeting, nothing, false},
        {"workingFolderDeeper", Record{.workingDirectory = f.libraryInbox() / "a" / "b"}, kGreeting,
         nothing, false},
        {"otherRecordID", Record{.id = base::Uuid::random()}, kGreeting, nothing, false},
        {"undecodableRecord", std::nullopt, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.history(id) / (id.uuidString() + ".json"), "{]");
         },
         false},
        {"adoptionUnderWay", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.inbox(id) / "adoption.json", "{}");
         },
         false},
        {"otherFileInInbox", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.inbox(id) / "notes.md", "x");
         },
         false},
        {"ledgerAndDSStoreAllowed", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.history(id) / (id.uuidString() + ".turnlog"), "1\n");
             velto::test::writeFile(s.inbox(id) / ".DS_Store", "x");
             velto::test::writeFile(s.working(id) / ".DS_Store", "x");
             std::filesystem::create_directories(s.working(id) / "empty" / "deeper");
         },
         true},
        {"blankBoardOfAnyAgeAllowed", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             s.board(s.layout.inboxBoards(id), "白板-0101-000000.html", s.now);
         },
         true},
        {"editedBoardKeeps", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             std::filesystem::create_directories(s.layout.inboxBoards(id));
             velto::test::writeFile(
                 s.layout.inboxBoards(id) / "b.html",
                 boardPage(
                     R"({"board":{"nodes":[{"id":"n1"}],"version":1},"name":"b","version":1})"));
         },
         false},
        {"fileInWorkingFolder", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.working(id) / "draft.txt", "mine");
         },
         false},
        {"hiddenFileInWorkingFolder", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             velto::test::writeFile(s.working(id) / ".env", "mine");
         },
         false},
        {"linkInWorkingFolder", Record{}, kGreeting,
         [](SweepFixture& s, const base::Uuid& id) {
             std::filesystem::create_directory_symlink(s.dir, s.working(id) / "link");
         },
         false},
    };
}

TEST_F(JunkSweeperTest, ConversationsAreDeletedOnlyWhenNothingOfTheUsersIsInThem) {
    for (const SweepCase& c : conversationCases(*this)) {
        SCOPED_TRACE(c.name);
        const base::Uuid id = conversation(c.record, c.log);
        c.arrange(*this, id);
        age(id);
        const JunkSweep::Report report = sweep(keep());
        EXPECT_TRUE(report.errors.empty());
        EXPECT_EQ(std::filesystem::exists(inbox(id)), !c.removed);
        EXPECT_EQ(std::filesystem::exists(working(id)), !c.removed);
        if (c.removed) {
            ASSERT_EQ(report.removed.size(), 1u);
            EXPECT_EQ(report.removed[0].kind, JunkSweep::Kind::emptySession);
            EXPECT_EQ(report.removed[0].path, working(id).native());
            EXPECT_EQ(report.removed[0].reason,
                      c.record ? "没有用户消息的新对话「草稿」" : "没有任何消息的空目录");
        } else {
            EXPECT_TRUE(report.removed.empty());
        }
        std::filesystem::remove_all(inbox(id));
        std::filesystem::remove_all(working(id));
    }
}

TEST_F(JunkSweeperTest, AConversationWithoutARecordIsJudgedByItsFoldersAges) {
    // Only empty sub-folders and ".DS_Store": deleted once old, kept while young or with a log.
    const base::Uuid empty = conversation(std::nullopt, std::nullopt);
    std::filesystem::create_directories(inbox(empty) / "a" / "b");
    velto::test::writeFile(inbox(empty) / "a" / ".DS_Store", "x");
    setModified(inbox(empty) / "a" / "b", old);
    age(empty);
    const base::Uuid young = conversation(std::nullopt, std::nullopt);
    setModified(working(young), now - std::chrono::seconds(3599));
    const base::Uuid withLog = conversation(std::nullopt, std::string());
    const base::Uuid onlyInLibrary = base::Uuid::random();
    std::filesystem::create_directories(working(onlyInLibrary));
    setModified(working(onlyInLibrary), old);
    const base::Uuid onlyInPackage = conversation(std::nullopt, std::nullopt, false);

    const JunkSweep::Report report = sweep(keep());
    EXPECT_TRUE(report.errors.empty());
    EXPECT_FALSE(std::filesystem::exists(inbox(empty)));
    EXPECT_FALSE(std::filesystem::exists(working(empty)));
    EXPECT_TRUE(std::filesystem::exists(working(young)));
    EXPECT_TRUE(std::filesystem::exists(inbox(withLog)));
    EXPECT_FALSE(std::filesystem::exists(working(onlyInLibrary)));
    EXPECT_FALSE(std::filesystem::exists(inbox(onlyInPackage)));
    std::vector<std::string> paths;
    for (const auto& item : report.removed) {
        EXPECT_EQ(item.reason, "没有任何消息的空目录");
        paths.push_back(item.path);
    }
    std::vector<std::string> expected{working(empty).native(), working(onlyInLibrary).native(),
                                      inbox(onlyInPackage).native()};
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST_F(JunkSweeperTest, KeptConversationsAreNotExaminedButTheirOldBlankBoardsGo) {
    const base::Uuid id = conversation(std::nullopt, std::nullopt);
    const fs::path oldBoard = board(layout.inboxBoards(id), "b.html", now - std::chrono::hours(48));
    age(id);
    JunkSweep::Keep kept = keep();
    kept.sessions.insert(id);
    const JunkSweep::Report report = sweep(kept);
    EXPECT_TRUE(std::filesystem::exists(working(id)));
    EXPECT_TRUE(std::filesystem::exists(inbox(id)));
    EXPECT_FALSE(std::filesystem::exists(oldBoard));
    ASSERT_EQ(report.removed.size(), 1u);
    EXPECT_EQ(report.removed[0].kind, JunkSweep::Kind::blankBoard);
    EXPECT_EQ(report.removed[0].reason, "空白、从未编辑过的白板");
}

TEST_F(JunkSweeperTest, WorkingFoldersDifferingInLetterCaseAreAllDeleted) {
    const base::Uuid id = conversation(Record{}, kGreeting);
    const fs::path lower = libraryInbox() / id.lowercaseString();
    std::filesystem::create_directories(lower);
    setModified(lower, old);
    const JunkSweep::Report report = sweep(keep());
    EXPECT_FALSE(std::filesystem::exists(working(id)));
    EXPECT_FALSE(std::filesystem::exists(lower));
    ASSERT_EQ(report.removed.size(), 1u);
    EXPECT_TRUE(report.removed[0].path == working(id).native() ||
                report.removed[0].path == lower.native());
}

TEST_F(JunkSweeperTest, BoardsAreRemovedOnlyWhenBlankOldAndUnmentioned) {
    const Date longAgo = now - std::chrono::hours(24);
    const fs::path boards = layout.libraryBoards(library);
    const base::Uuid bubbleUuid = base::Uuid::random();
    const fs::path bubbleBoards = layout.boards(bubbleUuid);
    struct Case {
        fs::path url;
        std::string page;  // empty: a blank board named after the file
        Date modified;
        bool removed;
    };
    const std::vector<Case> cases{
        {boards / "blank.html", "", longAgo, true},
        {boards / "CAPS.HTML", "", longAgo, true},
        {bubbleBoards / "inBubble.html", "", longAgo, true},
        {boards / "young.html", "", longAgo + std::chrono::seconds(1), false},
        {boards / "mentioned.html", "", longAgo, false},
        {boards / ".hidden.html", "", longAgo, false},
        {boards / "node.html",
         boardPage(R"({"board":{"nodes":[{"id":"a"}],"version":1},"name":"node","version":1})"),
         longAgo, false},
        {boards / "renamed.html", boardPage(blankBoardJson("other")), longAgo, false},
        {boards / "extra.html",
         boardPage(
             R"({"board":{"nodes":[],"version":1,"theme":"dark"},"name":"extra","version":1})"),
         longAgo, false},
        {boards / "comment.html", "<!-- " + boardPage(blankBoardJson("comment")) + " -->", longAgo,
         false},
        {boards / "notes.txt", "", longAgo, false},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(c.url.parent_path());
        velto::test::writeFile(
            c.url, c.page.empty() ? boardPage(blankBoardJson(c.url.stem().string())) : c.page);
        setModified(c.url, c.modified);
    }
    std::filesystem::create_directories(boards / "folder.html");
    JunkSweep::Keep kept = keep();
    kept.references.push_back("see /somewhere/mentioned.html please");
    const Bubble bubble(BubbleID("A"), "A", "A", library / "A", BubbleFormat::bubble, BubbleMeta(),
                        std::nullopt, std::nullopt, 0, std::nullopt, {}, false, bubbleUuid);
    const JunkSweep::Report report =
        sweeper().sweep(library, LibraryTree(library, {bubble}, now, {}), kept);
    EXPECT_TRUE(report.errors.empty());
    std::vector<std::string> removed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.native());
        EXPECT_EQ(std::filesystem::exists(c.url), !c.removed);
        if (c.removed) removed.push_back(c.url.native());
    }
    EXPECT_TRUE(std::filesystem::is_directory(boards / "folder.html"));
    std::vector<std::string> booked;
    for (const auto& item : report.removed) {
        EXPECT_EQ(item.kind, JunkSweep::Kind::blankBoard);
        booked.push_back(item.path);
    }
    std::sort(booked.begin(), booked.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(booked, removed);
}

TEST_F(JunkSweeperTest, AClosedGateRefusesTheSweepBeforeAnythingIsDeleted) {
    const base::Uuid id = conversation(Record{}, kGreeting);
    auto pause = store->gate()->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_THROW(sweep(keep()), LibraryPaused);
    EXPECT_TRUE(std::filesystem::exists(inbox(id)));
    EXPECT_TRUE(std::filesystem::exists(working(id)));
    pause.cancel();
}

// A library inbox reached through a link names folders the sweep must never empty.
TEST_F(JunkSweeperTest, ALibraryInboxThatIsALinkIsNeverSweptThrough) {
    for (const char* linked : {".velto/inbox", ".velto"}) {
        SCOPED_TRACE(linked);
        const fs::path elsewhere = dir / "elsewhere";
        const base::Uuid id = base::Uuid::random();
        const fs::path target = std::string(linked) == ".velto" ? elsewhere / "inbox" : elsewhere;
        std::filesystem::create_directories(target / id.uuidString());
        setModified(target / id.uuidString(), old);
        std::filesystem::remove_all(library / ".velto");
        if (std::string(linked) == ".velto") {
            std::filesystem::create_directory_symlink(elsewhere, library / ".velto");
        } else {
            std::filesystem::create_directories(library / ".velto");
            std::filesystem::create_directory_symlink(elsewhere, library / ".velto" / "inbox");
        }
        const JunkSweep::Report report = sweep(keep());
        EXPECT_TRUE(report.removed.empty());
        EXPECT_TRUE(std::filesystem::exists(target / id.uuidString()));
        std::filesystem::remove_all(library / ".velto");
        std::filesystem::remove_all(elsewhere);
    }
}

// A library whose path begins with the package's path as text is no part of the package.
TEST_F(JunkSweeperTest, ALibraryBesideThePackageIsSweptLikeAnyOther) {
    library = dir / "pkgLibrary";
    std::filesystem::create_directories(library);
    const base::Uuid id = conversation(Record{}, kGreeting);
    const JunkSweep::Report report = sweep(keep());
    EXPECT_TRUE(report.errors.empty());
    ASSERT_EQ(report.removed.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(working(id)));
}

// Writes a file into a folder right before the sweeper's first removal inside it: a writer
// that was faster than the removal.
class WriterBeforeRemoval : public storage::RealFileSystem {
public:
    explicit WriterBeforeRemoval(fs::path folder) : folder_(std::move(folder)) {}
    int unlinkat(int dirfd, const char* path, int flags) override {
        if (!written_.exchange(true)) velto::test::writeFile(folder_ / "late.txt", "written");
        return storage::RealFileSystem::unlinkat(dirfd, path, flags);
    }

private:
    fs::path folder_;
    std::atomic<bool> written_{false};
};

TEST_F(JunkSweeperTest, AFileWrittenAfterTheExaminationIsNeverDeleted) {
    for (const bool intoWorkingFolder : {true, false}) {
        SCOPED_TRACE(intoWorkingFolder);
        const base::Uuid id = conversation(Record{}, kGreeting);
        velto::test::writeFile(working(id) / ".DS_Store", "x");
        const fs::path folder = intoWorkingFolder ? working(id) : inbox(id);
        const auto writer = std::make_shared<WriterBeforeRemoval>(folder);
        const JunkSweep::Report report = sweep(keep(), writer);
        EXPECT_EQ(velto::test::readFile(folder / "late.txt"), "written");
        EXPECT_TRUE(report.removed.empty());
        ASSERT_EQ(report.errors.size(), 1u);
        EXPECT_TRUE(report.errors[0].starts_with(folder.native() + "："));
        std::filesystem::remove_all(inbox(id));
        std::filesystem::remove_all(working(id));
    }
}

TEST_F(JunkSweeperTest, TheSweepLogKeepsTheNewest30RunsInItsOwnFormat) {
    JunkSweeper sweeper = this->sweeper();
    const fs::path log = sweeper.logLocation(library);
    // Nothing removed and no error: nothing is recorded, not even a folder.
    sweeper.record(JunkSweep::Report{now, {}, {}}, library);
    EXPECT_FALSE(std::filesystem::exists(log.parent_path()));
    EXPECT_TRUE(sweeper.sweepLog(library).empty());

    const JunkSweep::Report first{
        Date(std::chrono::seconds(1767236645)),
        {{JunkSweep::Kind::emptySession, "/lib/.velto/inbox/A", "没有任何消息的空目录"}},
        {"/x：失败"}};
    sweeper.record(first, library);
    EXPECT_EQ(velto::test::readFile(log),
              "{\n"
              "  \"runs\" : [\n"
              "    {\n"
              "      \"at\" : \"2026-01-01T03:04:05Z\",\n"
              "      \"errors\" : [\n"
              "        \"/x：失败\"\n"
              "      ],\n"
              "      \"removed\" : [\n"
              "        {\n"
              "          \"kind\" : \"emptySession\",\n"
              "          \"path\" : \"/lib/.velto/inbox/A\",\n"
              "          \"reason\" : \"没有任何消息的空目录\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    for (int run = 1; run <= 30; ++run) {
        sweeper.record(
            JunkSweep::Report{
                Date(std::chrono::seconds(1767236645 + run)), {}, {"run " + std::to_string(run)}},
            library);
    }
    const auto runs = sweeper.sweepLog(library);
    ASSERT_EQ(runs.size(), 30u);
    EXPECT_EQ(runs.front().errors, std::vector<std::string>{"run 1"});
    EXPECT_EQ(runs.back().errors, std::vector<std::string>{"run 30"});
}

TEST_F(JunkSweeperTest, ADamagedSweepLogIsMovedAsideBeforeItIsReplaced) {
    JunkSweeper sweeper = this->sweeper();
    const fs::path log = sweeper.logLocation(library);
    for (const std::string& damaged :
         {std::string("not json"),
          std::string(R"({"runs":[{"at":"2026-01-01T00:00:00Z","removed":[]}]})")}) {
        SCOPED_TRACE(damaged);
        std::filesystem::remove_all(log.parent_path());
        std::filesystem::create_directories(log.parent_path());
        velto::test::writeFile(log, damaged);
        EXPECT_THROW(sweeper.sweepLog(library), base::JsonError);
        const JunkSweep::Report report{now, {}, {"e"}};
        sweeper.record(report, library);
        EXPECT_EQ(sweeper.sweepLog(library), std::vector<JunkSweep::Report>{report});
        std::vector<fs::path> aside;
        for (const auto& item : std::filesystem::directory_iterator(log.parent_path())) {
            if (item.path().filename().string().starts_with("cleanup.broken-")) {
                aside.push_back(item.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].extension() == ".json");
        EXPECT_EQ(velto::test::readFile(aside[0]), damaged);
    }
}

TEST_F(JunkSweeperTest, ALinkOnTheSweepLogsPathFailsTheRecording) {
    JunkSweeper sweeper = this->sweeper();
    const fs::path log = sweeper.logLocation(library);
    std::filesystem::create_directories(log.parent_path().parent_path());
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", log.parent_path());
    EXPECT_ANY_THROW(sweeper.record(JunkSweep::Report{now, {}, {"e"}}, library));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "cleanup.json"));
}

TEST_F(JunkSweeperTest, TheStoreSweepsRecordsAndReadsTheLogOfALibrary) {
    const base::Uuid id = conversation(Record{}, kGreeting);
    const JunkSweep::Report report =
        store->sweepJunk(library, LibraryTree(library, {}, now, {}), keep());
    ASSERT_EQ(report.removed.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(inbox(id)));
    store->recordSweep(report, library / ".");
    EXPECT_EQ(store->sweepLog(library), std::vector<JunkSweep::Report>{report});
}

}  // namespace velto::core::sweeptest
