#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::stagedtrash {
namespace {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeStep::Status;
using Action = ChangeAttentionAction;

class StagedTrashTest : public ::testing::Test, protected test::JournalFixture {
protected:
    StagedTrashTest() { record.id = base::Uuid::random(); }

    // The record's staging folders: the library's first, the package's second.
    std::vector<fs::path> staging() {
        auto held = journal->enter();
        return journal->trashStagingDirectories(held, record.id);
    }

    // A file staged for the trash at <staging folder>/<n>/<name>, and its trash step.
    JournalOperation staged(const std::string& name, std::size_t folder = 0, int n = 0) {
        const fs::path path = staging()[folder] / std::to_string(n) / name;
        velto::test::writeFile(path, "content of " + name);
        return trashOf(path);
    }

    JournalOperation trashOf(const fs::path& path) {
        JournalOperation op;
        op.op = Kind::trash;
        op.path = path.string();
        op.identity = JournalIdentity::read(path, *disk);
        return op;
    }

    // The record with these trash steps, stopped and back under "active/".
    void prepare(const std::vector<JournalOperation>& operations) {
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.status = ChangeRecord::Status::attention;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = journal->paths().root.url().string();
        for (std::size_t i = 0; i < operations.size(); ++i) {
            record.steps.push_back(ChangeStep{
                static_cast<std::int64_t>(i), operations[i], Status::pending, {}, {}, {}});
        }
        auto held = journal->enter();
        journal->save(held, record, Durability::full);
    }

    void finish(ChangeJournal& on) {
        auto held = on.enter();
        StepRunner runner = on.runner(record);
        on.finishStagedTrash(held, record, runner);
    }
    void finish() { finish(*journal); }

    void appendLocations() {
        auto held = journal->enter();
        journal->appendLocations(held, record);
    }

    fs::path activeFile() {
        return journalFolder() / "active" / LegacyRecordCodec::fileName(record.id);
    }
    ChangeRecord onDisk() { return LegacyRecordCodec::read(activeFile(), *disk); }

    fs::path trashed(const std::string& name) { return dir / "trash" / "files" / name; }

    // A question that gets the location sentences.
    void ask(std::vector<Action> actions) {
        record.attention = ChangeAttention(record.id, record.title, "问题", {Action::keep});
        record.attention->actions = std::move(actions);
    }

    ChangeRecord record;
};

TEST_F(StagedTrashTest, TheStagingFoldersLieInTheLibraryAndBesideTheJournalFolder) {
    const std::string id = record.id.uuidString();
    EXPECT_EQ(staging(),
              (std::vector<fs::path>{journal->paths().root.url() / ".velto" / "trash-staging" / id,
                                     journalFolder().parent_path() / "trash-staging" / id}));
}

TEST_F(StagedTrashTest, OnlyItemsStagedTwoPiecesBelowAreFinishedAndOnlyStagedOnesAreTold) {
    velto::test::writeFile(library / "plain.txt", "plain");
    const fs::path shallow = staging()[0] / "shallow.txt";
    const fs::path deep = staging()[0] / "0" / "a" / "deep.txt";
    velto::test::writeFile(shallow, "one piece below");
    velto::test::writeFile(deep, "three pieces below");
    JournalOperation mkdir;
    mkdir.op = Kind::mkdir;
    mkdir.path = (library / "A").string() + "/";
    struct Case {
        const char* name;
        JournalOperation operation;
        // What the location sentences add; nothing for a record left as it is.
        std::string told;
    };
    const Case cases[] = {
        {"no trash step", mkdir, ""},
        {"outside the staging folders", trashOf(library / "plain.txt"), ""},
        // Inside a staging folder but not where the planner stages: never trashed here, but
        // the user is told where it stays.
        {"one piece below", trashOf(shallow), "；「shallow.txt」留在 " + shallow.string()},
        {"three pieces below", trashOf(deep), "；「deep.txt」留在 " + deep.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.steps.clear();
        prepare({c.operation});
        ask({Action::continue_, Action::keep});
        record.resolution = ChangeResolution{Action::keep, "保持", false, record.createdAt};
        const std::string before = velto::test::readFile(activeFile());
        ChangeRecord expected = record;
        finish();
        EXPECT_EQ(record, expected);
        EXPECT_EQ(velto::test::readFile(activeFile()), before);
        appendLocations();
        expected.resolution->reason += c.told;
        expected.attention->message += c.told;
        EXPECT_EQ(record, expected);
    }
    EXPECT_TRUE(fs::exists(library / "plain.txt"));
    EXPECT_TRUE(fs::exists(shallow));
    EXPECT_TRUE(fs::exists(deep));
    EXPECT_TRUE(fs::is_empty(dir / "trash" / "files"));
}

TEST_F(StagedTrashTest, AStagedItemGoesToTheTrashAndWhereItWentIsSavedBeforeTheStepIsDone) {
    const JournalOperation inLibrary = staged("a.txt", 0, 0);
    const JournalOperation inPackage = staged("b.txt", 1, 3);
    prepare({inLibrary, inPackage});
    std::vector<Point> points;
    std::vector<ChangeRecord> seen;
    journal->testHooks()->setHandler([&](const Point& point) {
        points.push_back(point);
        seen.push_back(onDisk());
    });

    finish();

    EXPECT_EQ(points, (std::vector<Point>{Point::mutation(0), Point::done(0), Point::mutation(1),
                                          Point::done(1)}));
    // At the mutation the trash location is on disk while the step still runs.
    for (const std::size_t i : {0u, 2u}) {
        const ChangeStep& step = seen[i].steps[i / 2];
        EXPECT_EQ(step.status, Status::running);
        EXPECT_TRUE(step.startedAt);
        ASSERT_TRUE(step.result);
        EXPECT_TRUE(step.result->trashURL);
    }
    const ChangeRecord disk = onDisk();
    for (std::size_t i = 0; i < 2; ++i) {
        const ChangeStep& step = record.steps[i];
        EXPECT_EQ(step.status, Status::done);
        EXPECT_TRUE(step.doneAt);
        ASSERT_TRUE(step.result);
        EXPECT_EQ(disk.steps[i].status, Status::done);
        EXPECT_EQ(disk.steps[i].result, step.result);
    }
    EXPECT_EQ(record.steps[0].result->trashURL, trashed("a.txt").string());
    EXPECT_EQ(record.steps[1].result->trashURL, trashed("b.txt").string());
    EXPECT_EQ(velto::test::readFile(trashed("a.txt")), "content of a.txt");
    EXPECT_EQ(velto::test::readFile(trashed("b.txt")), "content of b.txt");
    EXPECT_FALSE(record.failure);

    ask({Action::continue_, Action::keep});
    appendLocations();
    EXPECT_EQ(record.attention->message, "问题；「a.txt」已移到废纸篓；「b.txt」已移到废纸篓");
}

TEST_F(StagedTrashTest, AnAbortAtAnyPointIsFinishedByTheNextAttemptWithEveryItemTrashedOnce) {
    for (const Point::Kind kind : {Point::Kind::mutation, Point::Kind::done}) {
        for (std::int64_t i = 0; i < 2; ++i) {
            const Point target =
                kind == Point::Kind::mutation ? Point::mutation(i) : Point::done(i);
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " of step " << i);
            fs::remove_all(dir / "trash" / "files");
            fs::create_directories(dir / "trash" / "files");
            record = ChangeRecord{};
            record.id = base::Uuid::random();
            prepare({staged("a.txt"), staged("b.txt", 1)});
            journal->testHooks()->setHandler([&](const Point& point) {
                if (point == target) throw JournalAbort();
            });
            EXPECT_THROW(finish(), JournalAbort);
            journal->testHooks()->setHandler({});

            // What a new journal finds on disk after the simulated crash.
            record = onDisk();
            auto again = make();
            finish(*again);
            for (const ChangeStep& step : record.steps) {
                EXPECT_EQ(step.status, Status::done) << step.index;
                ASSERT_TRUE(step.result);
                EXPECT_EQ(step.result->trashURL,
                          trashed(fs::path(step.args.path).filename()).string());
            }
            const ChangeRecord stored = onDisk();
            for (std::size_t s = 0; s < 2; ++s) {
                EXPECT_EQ(stored.steps[s].status, Status::done);
                EXPECT_EQ(stored.steps[s].result, record.steps[s].result);
            }
            EXPECT_FALSE(record.failure);
            EXPECT_EQ(velto::test::readFile(trashed("a.txt")), "content of a.txt");
            EXPECT_EQ(velto::test::readFile(trashed("b.txt")), "content of b.txt");
            EXPECT_FALSE(fs::exists(fs::path(record.steps[0].args.path)));
            EXPECT_FALSE(fs::exists(fs::path(record.steps[1].args.path)));

            ask({Action::keep});
            appendLocations();
            EXPECT_EQ(record.attention->message,
                      "问题；「a.txt」已移到废纸篓；「b.txt」已移到废纸篓");
        }
    }
}

TEST_F(StagedTrashTest, ATrashLocationAlreadyRecordedIsMarkedDoneWithoutTrashingAgain) {
    const JournalOperation op = staged("a.txt");
    prepare({op});
    // The item reached the trash and its place was saved; the crash came before "done".
    fs::rename(op.path, trashed("a.txt"));
    record.steps[0].status = Status::running;
    record.steps[0].result = op;
    record.steps[0].result->trashURL = trashed("a.txt").string();
    {
        auto held = journal->enter();
        journal->save(held, record, Durability::full);
    }
    int recycled = 0;
    auto held = journal->enter();
    StepRunner runner = journal->runner(record, [&](const fs::path& url) {
        ++recycled;
        return url;
    });
    journal->finishStagedTrash(held, record, runner);
    EXPECT_EQ(recycled, 0);
    EXPECT_EQ(record.steps[0].status, Status::done);
    EXPECT_EQ(record.steps[0].result->trashURL, trashed("a.txt").string());
    ask({Action::keep});
    journal->appendLocations(held, record);
    EXPECT_EQ(record.attention->message, "问题；「a.txt」已移到废纸篓");
}

TEST_F(StagedTrashTest, AnotherItemAtTheStagedPathStaysAndIsNamed) {
    const JournalOperation op = staged("a.txt");
    const fs::path path(op.path);
    // Somebody else's file took the staged item's name.
    fs::remove(path);
    velto::test::writeFile(path, "another file");
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "trash location recorded" : "nothing recorded");
        record.steps.clear();
        JournalOperation step = op;
        if (recorded) step.trashURL = trashed("a.txt").string();
        prepare({step});
        const ChangeRecord original = record;
        finish();
        EXPECT_EQ(record.steps, original.steps);
        EXPECT_EQ(velto::test::readFile(path), "another file");
        ask({Action::keep});
        record.resolution = ChangeResolution{Action::keep, "保持现状", false, record.createdAt};
        appendLocations();
        const std::string expected = recorded ? "「a.txt」已移到废纸篓；同名条目留在 " + op.path
                                              : "「a.txt」留在 " + op.path;
        EXPECT_EQ(record.resolution->reason, "保持现状；" + expected);
        EXPECT_EQ(record.attention->message, "问题；" + expected);
    }
}

TEST_F(StagedTrashTest, AnItemThatNeverArrivedIsSkippedAndNotTold) {
    JournalOperation op = staged("a.txt");
    fs::remove(op.path);
    prepare({op});
    const ChangeRecord original = record;
    finish();
    EXPECT_EQ(record.steps, original.steps);
    ask({Action::keep});
    appendLocations();
    EXPECT_EQ(record.attention->message, "问题");
}

TEST_F(StagedTrashTest, AStagingPathThroughALinkIsNeverFollowedAndIsToldToBeChecked) {
    // The numbered folder is a link to a folder holding an item of the same name.
    fs::create_directories(dir / "elsewhere");
    velto::test::writeFile(dir / "elsewhere" / "a.txt", "not staged");
    JournalOperation op = trashOf(dir / "elsewhere" / "a.txt");
    fs::create_directories(staging()[0]);
    fs::create_directory_symlink(dir / "elsewhere", staging()[0] / "0");
    op.path = (staging()[0] / "0" / "a.txt").string();
    prepare({op});
    const ChangeRecord original = record;

    finish();
    EXPECT_EQ(record.steps, original.steps);
    EXPECT_EQ(record.failure, JournalError::unsafePath({}).userMessage());
    EXPECT_EQ(velto::test::readFile(dir / "elsewhere" / "a.txt"), "not staged");
    EXPECT_TRUE(fs::is_empty(dir / "trash" / "files"));

    ask({Action::keep});
    appendLocations();
    EXPECT_EQ(record.attention->message, "问题；请检查暂存位置 " + op.path + "（" +
                                             JournalError::unsafePath({}).userMessage() + "）");
}

TEST_F(StagedTrashTest, TheRetiredRollbackIsTakenFromTheQuestion) {
    const JournalOperation op = staged("a.txt");
    prepare({op});
    finish();
    struct Case {
        std::vector<Action> actions;
        std::vector<Action> expected;
    };
    const Case cases[] = {
        {{Action::continue_, Action::rollback, Action::keep}, {Action::continue_, Action::keep}},
        {{Action::rollback}, {Action::keep}},
        {{Action::keep}, {Action::keep}},
    };
    for (const Case& c : cases) {
        ask(c.actions);
        appendLocations();
        EXPECT_EQ(record.attention->actions, c.expected);
        EXPECT_EQ(record.attention->id, record.id);
        EXPECT_EQ(record.attention->title, record.title);
    }
}

TEST_F(StagedTrashTest, AFailedTrashIsWrittenToTheRecordAndTheNextItemIsStillFinished) {
    prepare({staged("a.txt"), staged("b.txt")});
    auto held = journal->enter();
    StepRunner runner = journal->runner(record, [&](const fs::path& url) {
        if (url.filename() == "a.txt") throw JournalError::io(url, EACCES);
        const fs::path to = trashed(url.filename());
        fs::rename(url, to);
        return to;
    });
    journal->finishStagedTrash(held, record, runner);
    EXPECT_EQ(record.failure, JournalError::io({}, EACCES).userMessage());
    EXPECT_EQ(record.steps[0].status, Status::running);
    EXPECT_FALSE(record.steps[0].result);
    EXPECT_EQ(record.steps[1].status, Status::done);
    EXPECT_EQ(LegacyRecordCodec::read(activeFile(), *disk).steps[1].status, Status::done);

    ask({Action::keep});
    journal->appendLocations(held, record);
    EXPECT_EQ(record.attention->message,
              "问题；「a.txt」留在 " + record.steps[0].args.path + "；「b.txt」已移到废纸篓");
}

TEST_F(StagedTrashTest, AFailedSaveEndsTheFinishing) {
    // The first save marks the step running, the second, from inside the run, records
    // where the item went.
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "save " << failing);
        record = ChangeRecord{};
        record.id = base::Uuid::random();
        prepare({staged("a.txt"), staged("b.txt")});
        const std::string name = LegacyRecordCodec::fileName(record.id);
        int saves = 0;
        disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
            if (call.call == velto::test::FsCall::renameat2 && call.newPath.ends_with(name) &&
                ++saves == failing) {
                return -ENOSPC;
            }
            return 0;
        });
        const auto error = velto::test::errorOf<JournalError>([&] { finish(); });
        disk->setHook({});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorNumber(), ENOSPC);
        EXPECT_FALSE(record.failure);
        // The second item was never touched.
        EXPECT_TRUE(fs::exists(record.steps[1].args.path));
        EXPECT_EQ(record.steps[1].status, Status::pending);
        fs::remove_all(dir / "trash" / "files");
        fs::create_directories(dir / "trash" / "files");
    }
}

}  // namespace
}  // namespace velto::core::stagedtrash
