#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::steploop {
namespace {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using Execution = StepRunner::Context::Execution;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeStep::Status;

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return velto::test::errorOf<JournalError>(std::forward<Body>(body));
}

JournalContent inlineContent(const std::string& text) {
    return JournalContent{storage::ContentHash::sha256(text),
                          std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

JournalOperation operation(Kind kind, const fs::path& path) {
    JournalOperation op;
    op.op = kind;
    op.path = path.string();
    return op;
}

ChangeRecord recordOf(test::JournalFixture& f, const std::vector<JournalOperation>& operations) {
    ChangeRecord record;
    record.id = base::Uuid::random();
    record.kind = ChangeKind::organize;
    record.title = "整理";
    record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
    record.library.fileRoot = f.journal->paths().root.url().string() + "/";
    for (std::size_t i = 0; i < operations.size(); ++i) {
        record.steps.push_back(
            ChangeStep{static_cast<std::int64_t>(i), operations[i], Status::pending, {}, {}, {}});
    }
    return record;
}

// A folder made, a file written into it, a file moved into it, a file trashed.
ChangeRecord standardRecord(test::JournalFixture& f) {
    velto::test::writeFile(f.library / "src.txt", "source");
    velto::test::writeFile(f.library / "old.txt", "old");
    JournalOperation write = operation(Kind::write, f.library / "A" / "note.md");
    write.content = inlineContent("hello");
    JournalOperation move = operation(Kind::move, f.library / "src.txt");
    move.to = (f.library / "A" / "moved.txt").string();
    move.identity = JournalIdentity::read(f.library / "src.txt", *f.disk);
    JournalOperation trash = operation(Kind::trash, f.library / "old.txt");
    trash.identity = JournalIdentity::read(f.library / "old.txt", *f.disk);
    return recordOf(f, {operation(Kind::mkdir, f.library / "A" / ""), write, move, trash});
}

void expectStandardDone(test::JournalFixture& f, const ChangeRecord& record) {
    EXPECT_EQ(record.cursor, 4);
    for (const ChangeStep& step : record.steps)
        EXPECT_EQ(step.status, Status::done) << step.index;
    EXPECT_EQ(velto::test::readFile(f.library / "A" / "note.md"), "hello");
    EXPECT_EQ(velto::test::readFile(f.library / "A" / "moved.txt"), "source");
    EXPECT_FALSE(fs::exists(f.library / "src.txt"));
    EXPECT_FALSE(fs::exists(f.library / "old.txt"));
    EXPECT_EQ(velto::test::readFile(f.dir / "trash" / "files" / "old.txt"), "old");
    ASSERT_TRUE(record.steps[3].result);
    EXPECT_EQ(record.steps[3].result->trashURL, (f.dir / "trash" / "files" / "old.txt").string());
}

fs::path activeFile(test::JournalFixture& f, const ChangeRecord& record) {
    return f.journalFolder() / "active" / LegacyRecordCodec::fileName(record.id);
}

ChangeRecord onDisk(test::JournalFixture& f, const ChangeRecord& record) {
    return LegacyRecordCodec::read(activeFile(f, record), *velto::test::realFileSystem());
}

// What change execution does before the loop: validate, save the intended record, run.
void start(test::JournalFixture& f, ChangeRecord& record) {
    auto held = f.journal->enter();
    StepRunner runner = f.journal->runner(record);
    f.journal->validate(held, record, runner);
    f.journal->save(held, record, Durability::full);
    record.status = ChangeRecord::Status::running;
    f.journal->forward(held, record, runner, Execution::initial);
}

// The record as a new journal finds it after a crash, carried on from its cursor.
ChangeRecord resume(test::JournalFixture& f, const ChangeRecord& stored) {
    ChangeRecord record = onDisk(f, stored);
    auto journal = f.make();
    auto held = journal->enter();
    StepRunner runner = journal->runner(record);
    journal->validate(held, record, runner);
    journal->forward(held, record, runner, Execution::resuming);
    return record;
}

// The steps as their file keeps them: dates in whole seconds.
std::vector<ChangeStep> asStored(std::vector<ChangeStep> steps) {
    const auto seconds = [](std::optional<PlanTime>& date) {
        if (date) date = std::chrono::floor<std::chrono::seconds>(*date);
    };
    for (ChangeStep& step : steps) {
        seconds(step.startedAt);
        seconds(step.doneAt);
    }
    return steps;
}

std::vector<std::int64_t> running(const ChangeRecord& record) {
    std::vector<std::int64_t> result;
    for (const ChangeStep& step : record.steps) {
        if (step.status == Status::running) result.push_back(step.index);
    }
    return result;
}

class StepLoopTest : public ::testing::Test, protected test::JournalFixture {};

TEST_F(StepLoopTest, EveryPointSeesTheRecordOnDiskWithOneStepRunning) {
    ChangeRecord record = standardRecord(*this);
    std::vector<Point> points;
    std::vector<ChangeRecord> seen;
    journal->testHooks()->setHandler([&](const Point& point) {
        points.push_back(point);
        seen.push_back(onDisk(*this, record));
    });
    std::vector<std::int64_t> published;
    auto subscription = journal->progress().progress(base::InlineExecutor::shared(),
                                                     [&](JournalProgress::Value value) {
                                                         if (value)
                                                             published.push_back(value->stepIndex);
                                                     });

    start(*this, record);

    std::vector<Point> expected;
    for (std::int64_t i = 0; i < 4; ++i) {
        expected.insert(expected.end(), {Point::started(i), Point::mutation(i), Point::done(i)});
    }
    ASSERT_EQ(points, expected);
    for (std::size_t n = 0; n < points.size(); ++n) {
        const std::int64_t i = points[n].stepIndex();
        const bool done = points[n].kind() == Point::Kind::done;
        SCOPED_TRACE(testing::Message() << "point " << n);
        const ChangeRecord& disk = seen[n];
        EXPECT_EQ(disk.status, ChangeRecord::Status::running);
        EXPECT_EQ(disk.cursor, done ? i + 1 : i);
        for (std::int64_t s = 0; s < 4; ++s) {
            const Status status = s < disk.cursor    ? Status::done
                                  : s == disk.cursor ? Status::running
                                                     : Status::pending;
            EXPECT_EQ(disk.steps[s].status, status) << s;
            EXPECT_EQ(disk.steps[s].doneAt.has_value(), s < disk.cursor) << s;
            EXPECT_EQ(disk.steps[s].startedAt.has_value(), s <= disk.cursor) << s;
        }
    }
    // The trashed item's place was saved before the step was done.
    const ChangeRecord atMutation = seen[10];
    ASSERT_TRUE(atMutation.steps[3].result);
    EXPECT_TRUE(atMutation.steps[3].result->trashURL);

    expectStandardDone(*this, record);
    const ChangeRecord last = onDisk(*this, record);
    EXPECT_EQ(last.cursor, 4);
    EXPECT_EQ(last.steps, asStored(record.steps));
    EXPECT_EQ(published, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(StepLoopTest, AnAbortAtAnyPointLeavesOneStepRunningAndResumingFinishes) {
    for (const Point::Kind kind :
         {Point::Kind::started, Point::Kind::mutation, Point::Kind::done}) {
        for (std::int64_t i = 0; i < 4; ++i) {
            const Point target = kind == Point::Kind::started    ? Point::started(i)
                                 : kind == Point::Kind::mutation ? Point::mutation(i)
                                                                 : Point::done(i);
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " of step " << i);
            test::JournalFixture f;
            ChangeRecord record = standardRecord(f);
            f.journal->testHooks()->setHandler([&](const Point& point) {
                if (point == target) throw JournalAbort();
            });
            EXPECT_THROW(start(f, record), JournalAbort);

            const ChangeRecord disk = onDisk(f, record);
            const std::int64_t cursor = kind == Point::Kind::done ? i + 1 : i;
            EXPECT_EQ(disk.cursor, cursor);
            EXPECT_EQ(running(disk),
                      cursor < 4 ? std::vector<std::int64_t>{cursor} : std::vector<std::int64_t>{});

            const ChangeRecord resumed = resume(f, record);
            expectStandardDone(f, resumed);
            EXPECT_EQ(onDisk(f, record).steps, asStored(resumed.steps));
            EXPECT_FALSE(resumed.resolution);
        }
    }
}

TEST_F(StepLoopTest, OnlyTheInterruptedStepRunsAsResumed) {
    ChangeRecord record = standardRecord(*this);
    journal->testHooks()->setHandler([&](const Point& point) {
        if (point == Point::started(1)) throw JournalAbort();
    });
    EXPECT_THROW(start(*this, record), JournalAbort);
    journal->testHooks()->setHandler({});

    // The interrupted write left its temporary behind: its own leftover when resumed.
    const StepRunner::Context context{record.id, 1, Execution::resuming};
    const fs::path temporary = context.temporary(library / "A" / "note.md", "");
    velto::test::writeFile(temporary, "half");
    expectStandardDone(*this, resume(*this, record));
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(StepLoopTest, AStepAfterTheResumedOneRunsAsNew) {
    ChangeRecord record = standardRecord(*this);
    journal->testHooks()->setHandler([&](const Point& point) {
        if (point == Point::started(0)) throw JournalAbort();
    });
    EXPECT_THROW(start(*this, record), JournalAbort);
    journal->testHooks()->setHandler({});

    // A leftover of step 1 is not step 1's own when step 0 is the one resumed.
    const StepRunner::Context context{record.id, 1, Execution::initial};
    const fs::path temporary = context.temporary(library / "A" / "note.md", "");
    fs::create_directories(library / "A");
    velto::test::writeFile(temporary, "somebody's");
    const auto error = journalError([&] { resume(*this, record); });
    EXPECT_EQ(error, JournalError::conflict(temporary));
    EXPECT_EQ(velto::test::readFile(temporary), "somebody's");
}

TEST_F(StepLoopTest, AConflictFailsOnlyStepsWhoseResultCannotBeFollowed) {
    struct Case {
        const char* name;
        std::function<JournalOperation(test::JournalFixture&, const fs::path&)> operation;
        Status status;
    };
    const std::vector<Case> cases = {
        {"mkdir", [](auto&, const fs::path& p) { return operation(Kind::mkdir, p); },
         Status::failed},
        {"write",
         [](auto&, const fs::path& p) {
             JournalOperation op = operation(Kind::write, p);
             op.content = inlineContent("x");
             return op;
         },
         Status::failed},
        {"move",
         [](auto& f, const fs::path& p) {
             JournalOperation op = operation(Kind::move, p);
             op.to = (f.library / "elsewhere").string();
             op.identity = JournalIdentity{};
             op.identity->sha256 = storage::ContentHash::sha256("x");
             return op;
         },
         Status::running},
        {"trash",
         [](auto&, const fs::path& p) {
             JournalOperation op = operation(Kind::trash, p);
             op.identity = JournalIdentity{};
             op.identity->sha256 = storage::ContentHash::sha256("x");
             return op;
         },
         Status::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::JournalFixture f;
        // Two spellings of the name side by side, neither the one the step names: nothing
        // can tell which of them it means.
        velto::test::writeFile(f.library / "dup" / "\xE1\xBA\xB9\xCC\x82", "x");  // ẹ + ̂
        velto::test::writeFile(f.library / "dup" / "\xC3\xAA\xCC\xA3", "x");      // ê + ̣
        const fs::path path = f.library / "dup" / "\xE1\xBB\x87";                 // ệ
        ChangeRecord record = recordOf(f, {c.operation(f, path)});
        const auto error = journalError([&] { start(f, record); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::conflict);
        EXPECT_EQ(record.steps[0].status, c.status);
        // The loop saves nothing after the error.
        EXPECT_EQ(onDisk(f, record).steps[0].status, Status::running);
    }
}

TEST_F(StepLoopTest, ABlockedStepFailsWithAConflictAtItsPath) {
    JournalOperation move = operation(Kind::move, library / "gone");
    move.to = (library / "there").string();
    move.identity = JournalIdentity{};
    move.identity->sha256 = storage::ContentHash::sha256("x");
    ChangeRecord record = recordOf(*this, {move});
    EXPECT_EQ(journalError([&] { start(*this, record); }),
              JournalError::conflict(library / "gone"));
    EXPECT_EQ(record.steps[0].status, Status::failed);
    EXPECT_EQ(record.replanned, 0);
}

TEST_F(StepLoopTest, OtherErrorsPassUnchangedAndLeaveTheStepRunning) {
    ChangeRecord record = recordOf(*this, {operation(Kind::mkdir, library / "A" / "")});
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::mkdirat && call.path == "A" ? -EIO : 0;
    });
    const auto error = journalError([&] { start(*this, record); });
    disk->setHook({});
    EXPECT_EQ(error, JournalError::io(library / "A", EIO));
    EXPECT_EQ(record.steps[0].status, Status::running);
    EXPECT_EQ(record.cursor, 0);
}

TEST_F(StepLoopTest, ATrashedItemFoundGoneWithoutItsPlaceIsTakenToBeInTheTrash) {
    velto::test::writeFile(library / "旧笔记.md", "old");
    JournalOperation trash = operation(Kind::trash, library / "旧笔记.md");
    trash.identity = JournalIdentity::read(library / "旧笔记.md", *disk);
    fs::remove(library / "旧笔记.md");

    ChangeRecord record = recordOf(*this, {trash});
    start(*this, record);
    ASSERT_TRUE(record.resolution);
    EXPECT_EQ(record.resolution->action, ChangeAttentionAction::continue_);
    EXPECT_EQ(record.resolution->reason, "自动继续：「旧笔记.md」已移到废纸篓");
    EXPECT_TRUE(record.resolution->automatic);
    EXPECT_EQ(onDisk(*this, record).resolution->reason, record.resolution->reason);

    // An earlier resolution stays; a step that knows where its item went needs none.
    ChangeResolution earlier{ChangeAttentionAction::keep, "保留", false, record.createdAt};
    ChangeRecord resolved = recordOf(*this, {trash});
    resolved.resolution = earlier;
    start(*this, resolved);
    EXPECT_EQ(resolved.resolution, earlier);

    ChangeRecord placed = recordOf(*this, {trash});
    placed.steps[0].result = trash;
    placed.steps[0].result->trashURL = (dir / "trash" / "files" / "旧笔记.md").string();
    start(*this, placed);
    EXPECT_FALSE(placed.resolution);
}

TEST_F(StepLoopTest, ValidationThrowsTheFirstFailureInItsOrder) {
    const auto base = [&] {
        JournalOperation move = operation(Kind::move, library / "a");
        move.to = (library / "b").string();
        move.identity = JournalIdentity{};
        return recordOf(*this, {move, operation(Kind::mkdir, library / "c" / "")});
    };
    const auto unsupported = [](ChangeRecord& r) { r.migrationCheckpoint = true; };
    const auto schema = [](ChangeRecord& r) { r.schema = 3; };
    const auto library = [&](ChangeRecord& r) { r.library.fileRoot = (dir / "Other").string(); };
    const auto index = [](ChangeRecord& r) { r.steps[1].index = 5; };
    const auto root = [](ChangeRecord& r) { r.accessRoots = std::vector<std::string>{"/"}; };
    const auto step = [](ChangeRecord& r) { r.steps[0].args.to.reset(); };

    struct Case {
        const char* name;
        std::vector<std::function<void(ChangeRecord&)>> faults;
        std::string detail;
        JournalError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"checkpoint",
         {unsupported, schema, library, index, root, step},
         "checkpoint",
         JournalError::Kind::invalidRecord},
        {"schema",
         {schema, library, index, root, step},
         "schema",
         JournalError::Kind::invalidRecord},
        {"library",
         {library, index, root, step},
         "another library",
         JournalError::Kind::invalidRecord},
        {"index", {index, root, step}, "out of its place", JournalError::Kind::invalidRecord},
        {"access root", {root, step}, "", JournalError::Kind::unsafePath},
        {"step", {step}, "destination", JournalError::Kind::invalidRecord},
    };
    auto held = journal->enter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeRecord record = base();
        for (const auto& fault : c.faults)
            fault(record);
        const auto error =
            journalError([&] { journal->validate(held, record, journal->runner(record)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_NE(std::string(error->what()).find(c.detail), std::string::npos) << error->what();
    }
    ChangeRecord valid = base();
    EXPECT_NO_THROW(journal->validate(held, valid, journal->runner(valid)));
    // A migration that keeps a checkpoint may carry the newer schema.
    valid.kind = ChangeKind::migrate;
    valid.initiator = ChangeInitiator::system;
    valid.migrationCheckpoint = true;
    valid.schema = 2;
    valid.steps.erase(valid.steps.begin());
    valid.steps[0].index = 0;
    EXPECT_NO_THROW(journal->validate(held, valid, journal->runner(valid)));
}

TEST_F(StepLoopTest, AccessRootsMustLieOutsideTheLibraryAndThePackageWithoutLinks) {
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "linked");
    JournalOperation trash = operation(Kind::trash, library / "x");
    trash.identity = JournalIdentity{};
    trash.trashURL = (dir / "trash" / "files" / "x").string();

    struct Case {
        std::string root;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {(dir / "outside").string(), true},
        {(dir / "not yet there").string(), true},
        {(dir / "trash" / "files").string(), true},
        {"relative/folder", false},
        {"/", false},
        {(dir / "outside" / ".." / "outside").string(), false},
        {library.string(), false},
        {(library / "sub").string(), false},
        {(dir / "pkg" / "bubbles").string(), false},
        {(dir / "pkg" / "bubbles" / "x").string(), false},
        {(dir / "linked").string(), false},
        {(dir / "linked" / "inner").string(), false},
    };
    auto held = journal->enter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        ChangeRecord record = recordOf(*this, {trash});
        record.accessRoots = std::vector<std::string>{(dir / "outside").string(), c.root};
        const auto error =
            journalError([&] { journal->validate(held, record, journal->runner(record)); });
        if (c.accepted) {
            EXPECT_FALSE(error) << error->what();
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
        }
    }
}

TEST_F(StepLoopTest, ALegacyFileIsRetiredOnlyWhenItIsTheOneAdopted) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: nothing there
        bool folder;
        std::optional<std::string> hash;
        bool conflict;
    };
    const std::string adopted = storage::ContentHash::sha256("legacy");
    const std::vector<Case> cases = {
        {"the adopted file", "legacy", false, adopted, false},
        {"already gone", std::nullopt, false, adopted, false},
        {"changed since", "edited", false, adopted, true},
        {"no digest kept", "legacy", false, std::nullopt, true},
        {"a folder in its place", std::nullopt, true, adopted, true},
    };
    auto held = journal->enter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = library / (std::string(c.name) + ".bubble");
        if (c.content) velto::test::writeFile(file, *c.content);
        if (c.folder) fs::create_directories(file);
        ChangeRecord record = recordOf(*this, {});
        record.legacyAdoptionFile = file.string();
        record.legacyAdoptionHash = c.hash;
        const auto error =
            journalError([&] { journal->retireLegacy(held, record, journal->runner(record)); });
        if (c.conflict) {
            EXPECT_EQ(error, JournalError::conflict(file));
            EXPECT_TRUE(fs::exists(file));
        } else {
            EXPECT_FALSE(error);
            EXPECT_FALSE(fs::exists(file));
        }
    }
    ChangeRecord none = recordOf(*this, {});
    EXPECT_NO_THROW(journal->retireLegacy(held, none, journal->runner(none)));
    ChangeRecord outside = recordOf(*this, {});
    outside.legacyAdoptionFile = (dir / "elsewhere.bubble").string();
    EXPECT_EQ(journalError([&] { journal->retireLegacy(held, outside, journal->runner(outside)); }),
              JournalError::unsafePath(dir / "elsewhere.bubble"));
}

}  // namespace
}  // namespace velto::core::steploop
