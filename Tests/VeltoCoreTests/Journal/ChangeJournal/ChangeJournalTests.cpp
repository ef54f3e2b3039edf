#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

ChangeStep trashStep(std::int64_t index, const std::string& path,
                     std::optional<std::string> trashURL, bool asResult) {
    ChangeStep step;
    step.index = index;
    step.args.op = JournalOperation::Kind::trash;
    step.args.path = path;
    if (asResult) {
        step.result = step.args;
        step.result->trashURL = std::move(trashURL);
    } else {
        step.args.trashURL = std::move(trashURL);
    }
    return step;
}

class ChangeJournalTest : public ::testing::Test, protected test::JournalFixture {};

TEST_F(ChangeJournalTest, TheJournalFolderLiesInTheLibrarysFolderOfThePackage) {
    EXPECT_EQ(journalFolder(), layout.journal(journal->paths().root));
    EXPECT_TRUE(journal->paths().accessRoots.empty());
    EXPECT_NE(journal->generation(), make()->generation());
}

TEST_F(ChangeJournalTest, ScopedPathsDropOnlyTheFoldersTrashedItemsWentTo) {
    ChangeRecord record;
    record.accessRoots = {
        "/srv/a", "/srv/trash/files", "/srv/b", "/private/tmp/t/files", "/srv/planned/files",
        "/srv/c/"};
    // The folder of a trash destination is recognised in the result a step ran with, in a
    // spelling that differs by "/private", and in the planned operation of a step not yet
    // run; only the effective operation counts.
    record.steps = {trashStep(0, "/lib/x", "/srv/trash/files/x", true),
                    trashStep(1, "/lib/y", "/tmp/t/files/y", true),
                    trashStep(2, "/lib/z", "/srv/planned/files/z", false),
                    trashStep(3, "/lib/w", "/srv/c/w", false)};
    record.steps[3].result = record.steps[3].args;
    record.steps[3].result->trashURL.reset();

    const auto scoped = journal->scopedPaths(record);
    EXPECT_EQ(scoped.accessRoots, (std::vector<fs::path>{"/srv/a", "/srv/b", "/srv/c/"}));
    EXPECT_EQ(scoped.location, journal->paths().location);

    record.accessRoots.reset();
    EXPECT_TRUE(journal->scopedPaths(record).accessRoots.empty());
}

TEST_F(ChangeJournalTest, ARecordsRunnerRecyclesThroughTheCallersFunctionOrTheJournals) {
    fs::create_directories(library / "item");
    ChangeRecord record;
    record.subjects = {base::Uuid::random()};

    auto own = journal->runner(record);
    EXPECT_EQ(own.subjects, record.subjects);
    EXPECT_EQ(own.treeHooks, journal->testHooks());
    EXPECT_EQ(own.recycle(library / "item"), dir / "trash" / "files" / "item");

    std::vector<fs::path> asked;
    auto callers = journal->runner(record, [&](const fs::path& url) {
        asked.push_back(url);
        return url;
    });
    callers.recycle(library / "other");
    EXPECT_EQ(asked, std::vector<fs::path>{library / "other"});
}

TEST_F(ChangeJournalTest, ProgressPublishedUnderTheLockReachesSubscribersAfterItIsReleased) {
    std::vector<std::int64_t> seen;
    auto subscription = journal->progress().progress(base::InlineExecutor::shared(),
                                                     [&](JournalProgress::Value value) {
                                                         // A subscriber may call the journal: it is
                                                         // not run under the journal's lock.
                                                         auto held = journal->enter();
                                                         if (value)
                                                             seen.push_back(value->stepIndex);
                                                     });
    {
        auto held = journal->enter();
        ChangeProgress progress;
        progress.stepIndex = 3;
        held.deliverAfter(journal->progress().publish(progress));
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, std::vector<std::int64_t>{3});
}

TEST_F(ChangeJournalTest, AsyncCallsRunUnderTheLockWithTheCallersTaskContext) {
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([](const fs::path&) {});
    auto future = JournalTestHooks::reading().withValue(hook, [&] {
        return journal->async([&](ChangeJournal::Held& held) {
            journal->state(held).retainedCount += 1;
            return JournalTestHooks::reading().get() == hook;
        });
    });
    EXPECT_TRUE(future.get());
    auto held = journal->enter();
    EXPECT_EQ(journal->state(held).retainedCount, 1);
}

TEST_F(ChangeJournalTest, ReleasingTheJournalLetsGoOfItsWriterLockAndEndsItsStreams) {
    const fs::path lockFile = dir / "lock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    {
        auto held = journal->enter();
        journal->state(held).lockFD = fd;
    }
    auto stream = journal->progress().progress();
    EXPECT_EQ(stream.next(), std::optional<JournalProgress::Value>(JournalProgress::Value{}));

    journal.reset();
    EXPECT_EQ(stream.next(), std::nullopt);
    const int other = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

}  // namespace
}  // namespace velto::core
