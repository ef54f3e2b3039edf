#include "VeltoCore/Journal/Runner/JournalPlan.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Journal/Legacy/RecordFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core::journalplan {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

const base::Uuid kRecord = *base::Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
const base::Uuid kBubble = *base::Uuid::parse("6f1d2e3c-4b5a-4968-8776-a5b4c3d2e1f0");
const base::Uuid kOther = *base::Uuid::parse("6f1d2e3c-4b5a-4968-8776-a5b4c3d2e1f1");

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return test::errorOf<JournalError>(std::forward<Body>(body));
}

template <class Body>
std::optional<EditorError> editorError(Body&& body) {
    return test::errorOf<EditorError>(std::forward<Body>(body));
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string sha(std::string_view text) {
    return storage::ContentHash::sha256(text);
}

void put(const fs::path& url, std::string_view text, mode_t mode = 0644) {
    fs::create_directories(url.parent_path());
    std::ofstream(url, std::ios::binary) << text;
    ASSERT_EQ(::chmod(url.c_str(), mode), 0);
}

storage::FileSystem& disk() {
    return *test::realFileSystem();
}

std::vector<Kind> kinds(const JournalPlan& plan) {
    std::vector<Kind> result;
    for (const ChangeStep& step : plan.record().steps)
        result.push_back(step.args.op);
    return result;
}

const JournalOperation& args(const JournalPlan& plan, std::size_t index) {
    return plan.record().steps.at(index).args;
}

JournalOperation operation(Kind kind, const fs::path& path,
                           std::optional<fs::path> to = std::nullopt) {
    JournalOperation op = fixture::operation(kind, path.native());
    if (to) op.to = to->native();
    return op;
}

// The growth of the process's resident memory from its making to each look: the peak since
// then where the system can reset the peak, else the peak over the process's life.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = field("VmRSS:");
    }
    std::int64_t growth() const { return (field("VmHWM:") - start_) * 1024; }

private:
    static std::int64_t field(std::string_view name) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(name)) return std::stoll(line.substr(name.size()));
        }
        struct ::rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }
    std::int64_t start_ = 0;
};

// A library folder and the store of its package, side by side in a temporary folder.
class JournalPlanTest : public ::testing::Test {
protected:
    JournalPlanTest() : library(dir / "Library"), layout{dir / "pkg" / "bubbles"} {
        fs::create_directories(library);
        fs::create_directories(layout.internalRoot);
    }

    ChangeRecord record(std::vector<JournalOperation> steps = {}) const {
        ChangeRecord record = fixture::bareRecord();
        record.id = kRecord;
        record.library.fileRoot = library.native() + "/";
        for (auto& op : steps)
            record.steps.push_back(
                fixture::step(static_cast<std::int64_t>(record.steps.size()), std::move(op)));
        return record;
    }

    StoreFiles store() const {
        return StoreFiles::open(layout,
                                storage::StorageEnvironment::system(test::realFileSystem()));
    }

    JournalPlan plan(std::vector<JournalOperation> steps = {}) const {
        return JournalPlan(record(std::move(steps)), store());
    }

    fs::path bubbleFolder(const base::Uuid& uuid) const { return layout.directory(uuid); }

    // Stores the plan's file bodies as the preparation of its change does, then runs every
    // step of its record through the library's change journal's step runner: each pending
    // before it runs and applied after.
    void run(JournalPlan plan) const {
        ChangeJournal journal(ChangeJournal::Setup{
            .root = storage::LibraryRoot::open(test::realFileSystem(), library),
            .store = store(),
            .gate = LibraryGate::create(),
            .trashRoots = {},
            .recycle = [](const fs::path& url) { return url; },
            .onFixupsQueued = {},
        });
        fs::create_directories(journal.location());
        {
            auto held = journal.enter();
            journal.storePlanBodies(held, plan);
        }
        const ChangeRecord composed = std::move(plan).takeRecord();
        const StepRunner runner = journal.runner(composed);
        for (const ChangeStep& step : composed.steps) {
            SCOPED_TRACE(step.index);
            JournalOperation op = step.args;
            const StepRunner::Context context{kRecord, step.index,
                                              StepRunner::Context::Execution::initial};
            ASSERT_EQ(runner.inspect(op, context), StepRunner::State::pending);
            runner.run(op, context, false, [](const JournalOperation&) {});
            ASSERT_EQ(runner.inspect(op, context), StepRunner::State::applied);
        }
    }

    test::TempDir dir;
    fs::path library;
    StoreLayout layout;
};

// MARK: - Writes and folders

TEST_F(JournalPlanTest, WriteIntoMissingFoldersPlansEachFolderOnceOutermostFirst) {
    JournalPlan p = plan();
    p.write(library / "a" / "b" / "note.md", bytes("hello"));
    p.write(library / "a" / "b" / "other.md", bytes("world"), 0600);

    EXPECT_EQ(kinds(p), (std::vector{Kind::mkdir, Kind::mkdir, Kind::write, Kind::write}));
    EXPECT_EQ(args(p, 0).path, (library / "a").native());
    EXPECT_EQ(args(p, 1).path, (library / "a" / "b").native());
    for (std::size_t i = 0; i < p.record().steps.size(); ++i) {
        const ChangeStep& step = p.record().steps[i];
        EXPECT_EQ(step.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(step.status, ChangeStep::Status::pending);
        EXPECT_FALSE(step.startedAt || step.doneAt || step.result);
    }
    const JournalOperation& first = args(p, 2);
    EXPECT_EQ(first.path, (library / "a" / "b" / "note.md").native());
    EXPECT_EQ(first.content, (JournalContent{sha("hello"), bytes("hello"), std::nullopt}));
    EXPECT_FALSE(first.previous);
    EXPECT_FALSE(first.permissions);
    EXPECT_EQ(args(p, 3).permissions, 0600);
    // Planning only reads.
    EXPECT_FALSE(fs::exists(library / "a"));
    // The planned state answers for what the steps will make.
    EXPECT_TRUE(p.contains(library / "a" / "b"));
    EXPECT_EQ(p.data(library / "a" / "b" / "note.md"), bytes("hello"));
    EXPECT_EQ(p.original(library / "a"), std::nullopt);
}

TEST_F(JournalPlanTest, WriteAppendsOnlyWhatChanges) {
    const fs::path file = library / "note.md";
    put(file, "hello", 0644);
    struct Case {
        const char* name;
        fs::path url;
        std::optional<std::string> text;
        std::optional<std::uint16_t> permissions;
        bool appends;
        std::optional<std::string> previous;
    };
    const std::vector<Case> cases = {
        {"same bytes", file, "hello", std::nullopt, false, std::nullopt},
        {"same bytes and bits", file, "hello", 0644, false, std::nullopt},
        {"same bytes, other bits", file, "hello", 0600, true, sha("hello")},
        {"new bytes", file, "hi", std::nullopt, true, sha("hello")},
        {"removal", file, std::nullopt, std::nullopt, true, sha("hello")},
        {"removal of nothing", library / "none", std::nullopt, std::nullopt, false, std::nullopt},
        {"removal of nothing with bits", library / "none", std::nullopt, 0600, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalPlan p = plan();
        p.write(c.url, c.text ? std::optional(bytes(*c.text)) : std::nullopt, c.permissions);
        ASSERT_EQ(p.record().steps.size(), c.appends ? 1u : 0u);
        if (!c.appends) continue;
        const JournalOperation& op = args(p, 0);
        EXPECT_EQ(op.op, Kind::write);
        EXPECT_EQ(op.content.has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(op.content->bytes, bytes(*c.text));
        }
        EXPECT_EQ(op.previous ? std::optional(op.previous->sha256) : std::nullopt, c.previous);
        if (op.previous) {
            EXPECT_FALSE(op.previous->bytes || op.previous->blob);
        }
        EXPECT_EQ(op.permissions, c.permissions);
    }
}

TEST_F(JournalPlanTest, WriteKindsAndSubjects) {
    fs::create_directories(bubbleFolder(kBubble));
    struct Case {
        const char* name;
        fs::path url;
        Kind kind;
        std::vector<base::Uuid> subjects;
    };
    const std::vector<Case> cases = {
        {"marker in the library", library / "Bubble" / ".velto-id", Kind::marker, {}},
        {"marker in the store", bubbleFolder(kBubble) / ".velto-id", Kind::marker, {kBubble}},
        {"origin of a Bubble", bubbleFolder(kBubble) / "origin.json", Kind::origin, {kBubble}},
        {"origin in another folder", layout.internalRoot / "misc" / "origin.json", Kind::write, {}},
        {"origin outside the store",
         library / kBubble.lowercaseString() / "origin.json",
         Kind::write,
         {}},
        {"deeper file of a Bubble",
         bubbleFolder(kOther) / "history" / "a.json",
         Kind::write,
         {kOther}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalPlan p = plan();
        p.write(c.url, bytes("{}"));
        ASSERT_FALSE(p.record().steps.empty());
        EXPECT_EQ(p.record().steps.back().args.op, c.kind);
        EXPECT_EQ(p.record().subjects, c.subjects);
    }

    // Many writes into one Bubble name it once.
    JournalPlan p = plan();
    p.write(bubbleFolder(kBubble) / "a.md", bytes("a"));
    p.write(bubbleFolder(kBubble) / "b.md", bytes("b"));
    EXPECT_EQ(p.record().subjects, std::vector{kBubble});
}

TEST_F(JournalPlanTest, SubjectIsTheFolderBelowTheStoreNotAFolderAboveIt) {
    // A store whose own location holds a UUID-shaped folder name.
    layout = StoreLayout{dir / kOther.lowercaseString() / "pkg" / "bubbles"};
    fs::create_directories(bubbleFolder(kBubble));
    JournalPlan p = plan();
    p.write(bubbleFolder(kBubble) / "meta.json", bytes("{}"));
    EXPECT_EQ(p.record().subjects, std::vector{kBubble});
}

TEST_F(JournalPlanTest, DirectoryNeverPlansTheFolderOfTheStore) {
    // The package folder is gone in the planned state; its store is planned anew.
    JournalPlan p = plan({operation(Kind::trash, dir / "pkg")});
    p.directory(layout.internalRoot / "x");
    EXPECT_EQ(kinds(p), (std::vector{Kind::trash, Kind::mkdir, Kind::mkdir}));
    EXPECT_EQ(args(p, 1).path, layout.internalRoot.native());
    EXPECT_EQ(args(p, 2).path, (layout.internalRoot / "x").native());
}

// MARK: - The planned state

TEST_F(JournalPlanTest, RemovalsHideTheWholeTree) {
    put(library / "f" / "x.md", "x");
    for (Kind kind : {Kind::trash, Kind::removeTree, Kind::rmdir}) {
        SCOPED_TRACE(JournalOperation::rawValue(kind));
        JournalPlan p = plan({operation(kind, library / "f")});
        EXPECT_FALSE(p.contains(library / "f"));
        EXPECT_FALSE(p.contains(library / "f" / "x.md"));
        EXPECT_EQ(p.original(library / "f" / "x.md"), std::nullopt);
        EXPECT_EQ(p.data(library / "f" / "x.md"), std::nullopt);
        EXPECT_TRUE(p.contains(library));
    }
}

TEST_F(JournalPlanTest, MoveCarriesTheTreeToItsDestination) {
    put(library / "a" / "x.md", "x");
    const JournalIdentity before = JournalIdentity::read(library / "a", disk());
    JournalPlan p = plan({operation(Kind::move, library / "a", library / "b")});

    EXPECT_TRUE(p.contains(library / "b" / "x.md"));
    EXPECT_FALSE(p.contains(library / "b" / "y.md"));
    EXPECT_FALSE(p.contains(library / "a"));
    EXPECT_FALSE(p.contains(library / "a" / "x.md"));
    EXPECT_EQ(p.original(library / "b" / "x.md"), library / "a" / "x.md");
    EXPECT_EQ(p.original(library / "a"), std::nullopt);
    EXPECT_EQ(p.data(library / "b" / "x.md"), bytes("x"));
    EXPECT_EQ(p.identity(library / "b"), before);

    // A write into the moved folder is seen there, and needs no folder step.
    p.write(library / "b" / "y.md", bytes("y"));
    EXPECT_EQ(kinds(p), (std::vector{Kind::move, Kind::write}));
    EXPECT_TRUE(p.contains(library / "b" / "y.md"));
    // A removal planned by a write hides the file again.
    p.write(library / "b" / "x.md", std::nullopt);
    EXPECT_FALSE(p.contains(library / "b" / "x.md"));
    EXPECT_EQ(args(p, 2).previous->sha256, sha("x"));
}

TEST_F(JournalPlanTest, CopiedTreeIsKnownByItsContent) {
    put(library / "a" / "x.md", "x", 0640);
    const JournalTreeManifest manifest = JournalTreeManifest::read(library / "a", disk());
    JournalOperation copy = operation(Kind::copyTree, library / "a", library / "c");
    copy.manifest = manifest;
    JournalPlan p = plan({copy});

    EXPECT_EQ(p.original(library / "c" / "x.md"), library / "a" / "x.md");
    EXPECT_TRUE(p.contains(library / "a"));
    EXPECT_TRUE(p.contains(library / "c" / "x.md"));
    EXPECT_EQ(p.identity(library / "c" / "x.md").sha256, sha("x"));
    EXPECT_EQ(p.identity(library / "c").tree, manifest);
    EXPECT_FALSE(p.identity(library / "c").generation);
}

TEST_F(JournalPlanTest, MoveOfACopyTakesTheCopysManifestWithoutReadingTheDisk) {
    put(library / "a" / "x.md", "x");
    JournalOperation copy = operation(Kind::copyTree, library / "a", library / "c");
    // Not what is on disk: the move must take it from the step.
    copy.manifest = JournalTreeManifest{{{"", 0, std::nullopt, 0700}}};
    JournalPlan p = plan({copy});
    p.move(library / "c", library / "d");
    ASSERT_EQ(kinds(p), (std::vector{Kind::copyTree, Kind::move}));
    EXPECT_EQ(args(p, 1).identity->tree, copy.manifest);
    EXPECT_EQ(p.original(library / "d" / "x.md"), library / "a" / "x.md");
}

TEST_F(JournalPlanTest, FoldedSpellingsOfVarAndTmpAreOnePath) {
    JournalPlan p = plan({
        operation(Kind::mkdir, "/private/var/velto-plan/new"),
        operation(Kind::trash, "/private/var/velto-plan/gone"),
        operation(Kind::move, "/var/velto-plan/from", "/private/tmp/velto-plan/to"),
        operation(Kind::trash, "/private/var"),
    });
    EXPECT_TRUE(p.contains("/var/velto-plan/new"));
    EXPECT_EQ(p.original("/var/velto-plan/gone/x"), std::nullopt);
    EXPECT_EQ(p.original("/tmp/velto-plan/to/x"), fs::path("/var/velto-plan/from/x"));
    EXPECT_EQ(p.original("/private/tmp/velto-plan/to/x"), fs::path("/var/velto-plan/from/x"));
    // The folder /private/var itself is not /var.
    EXPECT_EQ(p.original("/var/other"), fs::path("/var/other"));
}

TEST_F(JournalPlanTest, ComposedAndDecomposedNamesAreOnePath) {
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    JournalPlan p = plan({operation(Kind::move, library / "a", library / decomposed)});
    EXPECT_EQ(p.original(library / composed / "x"), library / "a" / "x");
}

TEST_F(JournalPlanTest, PlannedContentFromABlob) {
    const fs::path journal = layout.journal(storage::LibraryRoot::resolve(disk(), library));
    fs::create_directories(journal / "blobs");
    const std::string key = sha("stored");
    put(journal / "blobs" / key, "stored");

    JournalOperation blob = operation(Kind::write, library / "blob.md");
    blob.content = JournalContent{key, std::nullopt, key};
    JournalOperation inlined = operation(Kind::write, library / "inline.md");
    // Inline bytes are taken as they stand.
    inlined.content = JournalContent{sha("other"), bytes("mine"), std::nullopt};
    JournalOperation empty = operation(Kind::write, library / "empty.md");
    empty.content = JournalContent{key, std::nullopt, std::nullopt};
    JournalPlan p = plan({blob, inlined, empty});

    EXPECT_EQ(p.data(library / "blob.md"), bytes("stored"));
    EXPECT_EQ(p.data(library / "inline.md"), bytes("mine"));
    EXPECT_EQ(journalError([&] { p.data(library / "empty.md"); })->kind(),
              JournalError::Kind::invalidRecord);

    put(journal / "blobs" / key, "altered");
    EXPECT_EQ(journalError([&] { p.data(library / "blob.md"); })->kind(),
              JournalError::Kind::invalidRecord);
}

TEST_F(JournalPlanTest, IdentityByMarkerGenerationOrConflict) {
    put(library / "B" / ".velto-id", "  " + kBubble.uuidString() + "\n");
    put(library / "f.md", "f");
    JournalPlan p = plan();
    EXPECT_EQ(p.identity(library / "B").marker, kBubble);
    EXPECT_EQ(p.identity(library / "f.md"), JournalIdentity::read(library / "f.md", disk()));
    EXPECT_EQ(journalError([&] { p.identity(library / "none"); }),
              JournalError::conflict(library / "none"));

    // A marker planned into a planned folder names the folder; without one, a planned
    // folder has no identity yet.
    p.write(library / "N" / ".velto-id", bytes(kOther.lowercaseString() + "\n"));
    EXPECT_EQ(p.identity(library / "N").marker, kOther);
    // Unicode white space around the UUID is white space too. Planned bytes that are not
    // UTF-8 name no Bubble: the folder is known as the disk knows it.
    p.write(library / "W" / ".velto-id", bytes("\xe2\x80\x83" + kBubble.uuidString() + "\r\n"));
    EXPECT_EQ(p.identity(library / "W").marker, kBubble);
    put(library / "X" / ".velto-id", kOther.lowercaseString());
    p.write(library / "X" / ".velto-id", bytes("\xff" + kBubble.uuidString()));
    EXPECT_EQ(p.identity(library / "X").marker, kOther);
    p.directory(library / "M");
    EXPECT_EQ(journalError([&] { p.identity(library / "M"); }),
              JournalError::conflict(library / "M"));
}

TEST_F(JournalPlanTest, PlannedWritesTravelWithPlannedMoves) {
    put(library / "A" / "note.md", "disk");
    put(library / "A" / ".velto-id", kOther.lowercaseString() + "\n");
    JournalPlan p = plan();
    p.write(library / "A" / "note.md", bytes("planned"));
    p.write(library / "A" / ".velto-id", bytes(kBubble.lowercaseString() + "\n"));
    p.move(library / "A", library / "B");
    // The moved folder holds the planned bytes and is known by its planned marker.
    EXPECT_EQ(p.data(library / "B" / "note.md"), bytes("planned"));
    EXPECT_EQ(p.identity(library / "B").marker, kBubble);
    EXPECT_EQ(args(p, 2).identity->marker, kBubble);
    p.write(library / "B" / "note.md", bytes("again"));
    EXPECT_EQ(args(p, 3).previous->sha256, sha("planned"));
}

// MARK: - Moves

TEST_F(JournalPlanTest, MoveTakesTheIdentityOfTheSource) {
    put(library / "a.md", "a");
    JournalPlan p = plan();
    p.move(library / "a.md", library / "sub" / "b.md");
    ASSERT_EQ(kinds(p), std::vector{Kind::move});
    const JournalOperation& op = args(p, 0);
    EXPECT_EQ(op.to, (library / "sub" / "b.md").native());
    EXPECT_EQ(op.identity, JournalIdentity::read(library / "a.md", disk()));
}

TEST_F(JournalPlanTest, MoveOntoAnotherItemIsANameConflict) {
    put(library / "a.md", "a");
    put(library / "b.md", "b");
    JournalPlan p = plan();
    EXPECT_EQ(editorError([&] { p.move(library / "a.md", library / "b.md"); })->url(),
              library / "b.md");
    // A destination that only the plan fills is taken too.
    p.write(library / "c.md", bytes("c"));
    EXPECT_EQ(editorError([&] { p.move(library / "a.md", library / "c.md"); })->kind(),
              EditorError::Kind::nameConflict);
    EXPECT_EQ(p.record().steps.size(), 1u);
}

TEST_F(JournalPlanTest, MoveToAnotherSpellingOfItselfPasses) {
    const std::string decomposed = "cafe\xcc\x81";
    const std::string composed = "caf\xc3\xa9";
    put(library / decomposed, "x");
    JournalPlan p = plan();
    p.move(library / decomposed, library / composed);
    EXPECT_EQ(kinds(p), std::vector{Kind::move});
}

// MARK: - Copies

TEST_F(JournalPlanTest, CopyPlansEntriesInPathOrderWithTheirPermissionBits) {
    const fs::path source = dir / "src";
    put(source / "b.md", "b", 0600);
    put(source / ".hidden", "h", 0644);
    put(source / "a" / "z.sh", "z", 0755);
    fs::create_directories(source / "empty");
    JournalPlan p = plan();
    p.copy(source, library / "dst");

    const fs::path dst = library / "dst";
    std::vector<std::pair<Kind, fs::path>> got;
    for (const ChangeStep& step : p.record().steps)
        got.emplace_back(step.args.op, step.args.path);
    const std::vector<std::pair<Kind, fs::path>> expected = {
        {Kind::mkdir, dst},          {Kind::write, dst / ".hidden"},
        {Kind::mkdir, dst / "a"},    {Kind::write, dst / "a" / "z.sh"},
        {Kind::write, dst / "b.md"}, {Kind::mkdir, dst / "empty"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(args(p, 1).permissions, 0644);
    EXPECT_EQ(args(p, 3).permissions, 0755);
    EXPECT_EQ(args(p, 4).permissions, 0600);
    EXPECT_EQ(args(p, 4).content->bytes, bytes("b"));
    for (std::size_t i : {0u, 2u, 5u})
        EXPECT_FALSE(args(p, i).permissions);
}

TEST_F(JournalPlanTest, CopyOntoAnExistingFolderWritesOnlyWhatDiffers) {
    const fs::path source = dir / "src";
    put(source / "same.md", "same", 0644);
    put(source / "other.md", "new", 0644);
    put(library / "dst" / "same.md", "same", 0644);
    put(library / "dst" / "other.md", "old", 0644);
    JournalPlan p = plan();
    p.copy(source, library / "dst");
    ASSERT_EQ(kinds(p), std::vector{Kind::write});
    EXPECT_EQ(args(p, 0).path, (library / "dst" / "other.md").native());
    EXPECT_EQ(args(p, 0).previous->sha256, sha("old"));
}

TEST_F(JournalPlanTest, CopyRefusesLinksAndSpecialFiles) {
    const fs::path linked = dir / "linked";
    put(linked / "a.md", "a");
    fs::create_symlink(dir / "elsewhere", linked / "b-link");
    const fs::path piped = dir / "piped";
    fs::create_directories(piped);
    ASSERT_EQ(::mkfifo((piped / "fifo").c_str(), 0644), 0);

    JournalPlan p = plan();
    EXPECT_EQ(journalError([&] { p.copy(linked, library / "x"); }),
              JournalError::unsafePath(linked / "b-link"));
    EXPECT_EQ(journalError([&] { p.copy(piped, library / "y"); }),
              JournalError::unsafePath(piped / "fifo"));
    EXPECT_EQ(journalError([&] { p.copy(linked / "b-link", library / "z"); }),
              JournalError::unsafePath(linked / "b-link"));
    EXPECT_EQ(journalError([&] { p.copy(dir / "missing", library / "w"); })->kind(),
              JournalError::Kind::io);
}

TEST_F(JournalPlanTest, PathsThroughALinkAreRefused) {
    fs::create_directories(dir / "outside");
    put(dir / "outside" / "f.md", "f");
    fs::create_directory_symlink(dir / "outside", library / "link");
    put(library / "plain.md", "p");
    JournalPlan p = plan();
    EXPECT_EQ(journalError([&] { p.write(library / "link" / "new.md", bytes("x")); }),
              JournalError::unsafePath(library / "link" / "new.md"));
    EXPECT_EQ(journalError([&] { p.directory(library / "link" / "sub"); }),
              JournalError::unsafePath(library / "link" / "sub"));
    EXPECT_EQ(journalError([&] { p.identity(library / "link" / "f.md"); }),
              JournalError::unsafePath(library / "link" / "f.md" / ".velto-id"));
    EXPECT_EQ(journalError([&] { p.move(library / "plain.md", library / "link" / "f.md"); }),
              JournalError::unsafePath(library / "link" / "f.md"));
    EXPECT_FALSE(p.contains(library / "link" / "f.md"));
    EXPECT_EQ(journalError([&] { p.data(library / "link" / "f.md"); }),
              JournalError::unsafePath(library / "link" / "f.md"));
    EXPECT_EQ(journalError([&] { p.move(library / "link", library / "moved"); }),
              JournalError::unsafePath(library / "link"));
    EXPECT_TRUE(p.record().steps.empty());
}

// MARK: - Transfers

TEST_F(JournalPlanTest, TransferOnOneVolumeIsOneMoveAfterTheFolders) {
    put(library / "a" / "x.md", "x");
    JournalPlan p = plan();
    p.transfer(library / "a", library / "new" / "deep" / "a", false);
    EXPECT_EQ(kinds(p), (std::vector{Kind::mkdir, Kind::mkdir, Kind::move}));
    EXPECT_EQ(args(p, 2).identity, JournalIdentity::read(library / "a", disk()));
    EXPECT_FALSE(p.record().accessRoots);
}

TEST_F(JournalPlanTest, ForcedFolderTransferCopiesThroughAStagingFolder) {
    put(library / "a" / "x.md", "x", 0640);
    fs::create_directories(library / "a" / "sub");
    const JournalTreeManifest manifest = JournalTreeManifest::read(library / "a", disk());
    ChangeRecord initial = record();
    initial.accessRoots = std::vector<std::string>{"/srv/other"};
    JournalPlan p(initial, store());

    const fs::path destination = library / "new" / "deep" / "a";
    p.transfer(library / "a", destination, true);

    ASSERT_EQ(kinds(p), (std::vector{Kind::mkdir, Kind::mkdir, Kind::copyTree, Kind::move,
                                     Kind::removeTree, Kind::write}));
    // The staging name counts the folder steps before it.
    const fs::path staging =
        library / "new" / "deep" / ".velto-copy-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9-2";
    // Inside the library the staging folder needs no access root of its own.
    EXPECT_EQ(p.record().accessRoots, (std::vector<std::string>{"/srv/other"}));

    const JournalOperation& copy = args(p, 2);
    EXPECT_EQ(copy.path, (library / "a").native());
    EXPECT_EQ(copy.to, staging.native());
    EXPECT_EQ(copy.manifest, manifest);
    EXPECT_EQ(copy.completeMarker, true);

    const JournalOperation& move = args(p, 3);
    EXPECT_EQ(move.path, staging.native());
    EXPECT_EQ(move.to, destination.native());
    EXPECT_EQ(move.identity, (JournalIdentity{std::nullopt, std::nullopt, manifest, std::nullopt}));

    const JournalOperation& remove = args(p, 4);
    EXPECT_EQ(remove.path, (library / "a").native());
    EXPECT_EQ(remove.to, destination.native());
    EXPECT_EQ(remove.manifest, manifest);

    const JournalOperation& unmark = args(p, 5);
    EXPECT_EQ(unmark.path, (destination / ".velto-complete").native());
    EXPECT_FALSE(unmark.content);
    EXPECT_EQ(unmark.previous,
              (JournalContent{sha(manifest.markerData()), std::nullopt, std::nullopt}));

    // Afterwards the planned state holds the tree at its destination only.
    EXPECT_FALSE(p.contains(library / "a"));
    EXPECT_EQ(p.original(destination / "x.md"), library / "a" / "x.md");
    EXPECT_FALSE(p.contains(destination / ".velto-complete"));
    EXPECT_FALSE(fs::exists(library / "new"));
}

TEST_F(JournalPlanTest, ForcedFileTransferStagesTheFileAsABody) {
    put(library / "a.md", "content", 0640);
    JournalPlan p = plan();
    p.transfer(library / "a.md", library / "b.md", true);

    ASSERT_EQ(kinds(p), (std::vector{Kind::write, Kind::move, Kind::write}));
    const fs::path staging = library / ".velto-copy-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9-0";
    EXPECT_FALSE(p.record().accessRoots);

    // The bytes stay in the file: the step names them by digest, the plan lists the body.
    const JournalOperation& stage = args(p, 0);
    EXPECT_EQ(stage.path, staging.native());
    EXPECT_EQ(stage.content, (JournalContent{sha("content"), std::nullopt, sha("content")}));
    EXPECT_EQ(stage.permissions, 0640);
    EXPECT_EQ(p.fileBodies(),
              (std::vector{JournalPlan::FileBody{library / "a.md", 7, sha("content")}}));

    const JournalOperation& move = args(p, 1);
    EXPECT_EQ(move.path, staging.native());
    EXPECT_EQ(move.to, (library / "b.md").native());
    EXPECT_EQ(move.identity,
              (JournalIdentity{std::nullopt, std::nullopt, std::nullopt, sha("content")}));

    const JournalOperation& remove = args(p, 2);
    EXPECT_EQ(remove.path, (library / "a.md").native());
    EXPECT_FALSE(remove.content);
    EXPECT_EQ(remove.previous->sha256, sha("content"));

    // The staged bytes are what the destination will hold.
    EXPECT_EQ(p.data(library / "b.md"), bytes("content"));
    EXPECT_FALSE(p.contains(library / "a.md"));

    // A body read back must still be what was hashed; a write over it takes the digest.
    put(library / "a.md", "altered");
    EXPECT_EQ(journalError([&] { p.data(library / "b.md"); }),
              JournalError::conflict(library / "a.md"));
    p.write(library / "b.md", bytes("changed"));
    EXPECT_EQ(args(p, 3).previous->sha256, sha("content"));
    EXPECT_EQ(p.fileBodies().size(), 1u);
}

// Files above the inline limit are copied as bodies, hashed where they lie; smaller ones
// inline. Equal bodies are listed once, and a destination that already holds the content
// lists none.
TEST_F(JournalPlanTest, CopyPlansLargeFilesAsBodies) {
    const std::string large(JournalPlan::kInlineLimit + 1, 'L');
    const std::string limit(JournalPlan::kInlineLimit, 'S');
    put(dir / "src" / "a.bin", large, 0600);
    put(dir / "src" / "b.bin", large);
    put(dir / "src" / "c.bin", limit);
    put(library / "copied" / "b.bin", large);

    JournalPlan p = plan();
    p.copy(dir / "src", library / "copied");
    ASSERT_EQ(kinds(p), (std::vector{Kind::write, Kind::write}));
    EXPECT_EQ(args(p, 0).path, (library / "copied" / "a.bin").native());
    EXPECT_EQ(args(p, 0).content, (JournalContent{sha(large), std::nullopt, sha(large)}));
    EXPECT_EQ(args(p, 0).permissions, 0600);
    EXPECT_EQ(args(p, 1).content->bytes, bytes(limit));
    EXPECT_EQ(p.fileBodies(),
              (std::vector{JournalPlan::FileBody{dir / "src" / "a.bin",
                                                 JournalPlan::kInlineLimit + 1, sha(large)}}));

    // A second copy of the same content names the body already listed.
    p.copy(dir / "src" / "a.bin", library / "again.bin");
    EXPECT_EQ(args(p, 2).content->blob, sha(large));
    EXPECT_EQ(p.fileBodies().size(), 1u);
    EXPECT_EQ(p.data(library / "again.bin"), bytes(large));
}

// The previous content of a planned write is known by its digest, which for a planned blob
// is checked where the blob lies.
TEST_F(JournalPlanTest, WriteOverAPlannedBlobChecksTheBlob) {
    const fs::path blobs = layout.journal(storage::LibraryRoot::resolve(disk(), library)) / "blobs";
    fs::create_directories(blobs);
    put(blobs / sha("stored"), "stored");
    put(blobs / sha("other"), "altered");
    JournalOperation good = operation(Kind::write, library / "good.md");
    good.content = JournalContent{sha("stored"), std::nullopt, sha("stored")};
    JournalOperation bad = operation(Kind::write, library / "bad.md");
    bad.content = JournalContent{sha("other"), std::nullopt, sha("other")};
    JournalPlan p = plan({good, bad});

    p.write(library / "good.md", bytes("new"));
    EXPECT_EQ(args(p, 2).previous->sha256, sha("stored"));
    p.write(library / "good.md", bytes("new"));
    EXPECT_EQ(p.record().steps.size(), 3u);
    EXPECT_EQ(journalError([&] { p.write(library / "bad.md", bytes("new")); })->kind(),
              JournalError::Kind::invalidRecord);
}

TEST_F(JournalPlanTest, TransferRefusals) {
    put(library / "a.md", "a");
    put(library / "b.md", "b");
    put(library / "f" / "x.md", "x");
    put(library / "g" / "y.md", "y");
    put(library / "marked" / ".velto-complete", "{}");

    {
        SCOPED_TRACE("file onto an existing destination");
        JournalPlan p = plan();
        EXPECT_EQ(editorError([&] { p.transfer(library / "a.md", library / "b.md", true); })->url(),
                  library / "b.md");
        EXPECT_TRUE(p.record().steps.empty());
    }
    {
        SCOPED_TRACE("folder onto an existing destination");
        JournalPlan p = plan();
        EXPECT_EQ(editorError([&] { p.transfer(library / "f", library / "g", true); })->url(),
                  library / "g");
        EXPECT_EQ(kinds(p), std::vector{Kind::copyTree});
    }
    {
        SCOPED_TRACE("a source only planned");
        JournalPlan p = plan();
        p.directory(library / "planned");
        EXPECT_EQ(journalError([&] { p.transfer(library / "planned", library / "to", true); }),
                  JournalError::conflict(library / "planned"));
    }
    {
        SCOPED_TRACE("a FIFO");
        ASSERT_EQ(::mkfifo((library / "fifo").c_str(), 0644), 0);
        JournalPlan p = plan();
        EXPECT_EQ(journalError([&] { p.transfer(library / "fifo", library / "to", true); }),
                  JournalError::unsafePath(library / "fifo"));
        // Its content is never waited for.
        EXPECT_EQ(journalError([&] { p.data(library / "fifo"); }),
                  JournalError::io(library / "fifo", EINVAL));
    }
    {
        SCOPED_TRACE("a source holding a completion marker");
        JournalPlan p = plan();
        EXPECT_EQ(journalError([&] { p.transfer(library / "marked", library / "to", true); }),
                  JournalError::conflict(library / "marked" / ".velto-complete"));
    }
}

TEST_F(JournalPlanTest, TransferAcrossVolumesCopies) {
    // A memory file system is another volume than the temporary folder, where there is one.
    const fs::path shm = "/dev/shm";
    struct ::stat here {
    }, there{};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || ::access(shm.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second volume to transfer to";
    }
    std::string pattern = (shm / "velto-plan-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other(pattern);
    put(library / "a.md", "a");
    JournalPlan p = plan();
    p.transfer(library / "a.md", other / "a.md", false);
    EXPECT_EQ(kinds(p), (std::vector{Kind::write, Kind::move, Kind::write}));
    fs::remove_all(other);
}

// What a plan composes is what the step runner carries out: each step pending before it
// runs and applied after.
TEST_F(JournalPlanTest, PlannedStepsRunThroughTheStepRunner) {
    put(library / "a.md", "content", 0640);
    put(library / "dir" / "x.md", "x");
    put(dir / "src" / "s.md", "s", 0600);
    put(dir / "src" / "large.bin", std::string(JournalPlan::kInlineLimit + 10, 'x'), 0604);
    JournalPlan p = plan();
    p.write(library / "new" / "n.md", bytes("n"));
    p.transfer(library / "a.md", library / "moved" / "b.md", true);
    p.transfer(library / "dir", library / "dir2", false);
    p.copy(dir / "src", library / "copied");
    ASSERT_EQ(p.fileBodies().size(), 2u);
    run(std::move(p));

    EXPECT_FALSE(fs::exists(library / "a.md"));
    EXPECT_FALSE(fs::exists(library / "dir"));
    std::ifstream moved(library / "moved" / "b.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "content");
    EXPECT_EQ(fs::status(library / "moved" / "b.md").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::exists(library / "dir2" / "x.md"));
    EXPECT_TRUE(fs::exists(library / "new" / "n.md"));
    EXPECT_EQ(fs::status(library / "copied" / "s.md").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(storage::ContentHash::sha256File(disk(), library / "copied" / "large.bin"),
              sha(std::string(JournalPlan::kInlineLimit + 10, 'x')));
    EXPECT_EQ(fs::status(library / "copied" / "large.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // No staging file is left beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(library / "moved"), fs::directory_iterator()),
              1);
}

// A file of several gigabytes crosses volumes with bounded memory: planning hashes it where
// it lies, the preparation stores it as a blob file to file, and the runner streams the blob
// into place. A write over it learns its previous digest the same way.
TEST_F(JournalPlanTest, AFourGigabyteFileIsPlannedStoredAndMovedWithBoundedMemory) {
    constexpr std::int64_t kSize = std::int64_t{4} << 30;
    struct ::statvfs volume {};
    if (::statvfs(dir.path().c_str(), &volume) != 0 ||
        static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize) <
            2 * kSize + (std::int64_t{1} << 30)) {
        GTEST_SKIP() << "no room for a blob and a copy of a 4 GiB file";
    }
    const fs::path source = library / "huge.bin";
    {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        const storage::UniqueFd owned(disk(), fd);
        if (::ftruncate(fd, kSize) != 0) GTEST_SKIP() << "the file system refuses a 4 GiB file";
        // A few bytes at the start, in the middle and at the end: a copy that lost or moved
        // any of them hashes otherwise.
        for (const auto& [at, text] : {std::pair<off_t, std::string_view>{0, "head"},
                                       {kSize / 2 + 1, "middle"},
                                       {kSize - 4, "tail"}}) {
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at),
                      static_cast<ssize_t>(text.size()));
        }
    }
    const std::string digest = storage::ContentHash::sha256File(disk(), source);
    const fs::path destination = library / "moved" / "huge.bin";

    const PeakMemory memory;
    JournalPlan overwrite = plan();
    overwrite.write(source, bytes("small"));
    ASSERT_EQ(kinds(overwrite), std::vector{Kind::write});
    EXPECT_EQ(args(overwrite, 0).previous, (JournalContent{digest, std::nullopt, std::nullopt}));

    JournalPlan p = plan();
    p.transfer(source, destination, true);
    ASSERT_EQ(kinds(p), (std::vector{Kind::mkdir, Kind::write, Kind::move, Kind::write}));
    EXPECT_EQ(args(p, 1).content, (JournalContent{digest, std::nullopt, digest}));
    EXPECT_EQ(args(p, 3).previous, (JournalContent{digest, std::nullopt, std::nullopt}));
    EXPECT_EQ(p.fileBodies(), (std::vector{JournalPlan::FileBody{source, kSize, digest}}));
    EXPECT_LT(memory.growth(), std::int64_t{64} << 20);

    run(std::move(p));
    EXPECT_LT(memory.growth(), std::int64_t{64} << 20);
    const fs::path blob =
        layout.journal(storage::LibraryRoot::resolve(disk(), library)) / "blobs" / digest;
    EXPECT_EQ(fs::file_size(blob), static_cast<std::uintmax_t>(kSize));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(fs::file_size(destination), static_cast<std::uintmax_t>(kSize));
    EXPECT_EQ(storage::ContentHash::sha256File(disk(), destination), digest);
    EXPECT_EQ(fs::status(destination).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The blob and the file put in place keep the holes: a few blocks, not gigabytes.
    for (const fs::path& stored : {blob, destination}) {
        struct ::stat status {};
        ASSERT_EQ(::stat(stored.c_str(), &status), 0);
        EXPECT_LT(status.st_blocks * 512, std::int64_t{64} << 20) << stored;
    }
}

// Files copied into folders that the copy creates are tested once per folder; what is
// tested still refuses what it must: a destination behind a link, and one below a folder
// its user cannot write to.
TEST_F(JournalPlanTest, CopyIntoNewFoldersKeepsItsChecks) {
    put(dir / "src" / "a" / "x.md", "x");
    put(dir / "src" / "a" / "y.md", "y");
    {
        SCOPED_TRACE("new folders");
        JournalPlan p = plan();
        p.copy(dir / "src", library / "new");
        EXPECT_EQ(kinds(p), (std::vector{Kind::mkdir, Kind::mkdir, Kind::write, Kind::write}));
        EXPECT_FALSE(args(p, 3).previous);
    }
    {
        SCOPED_TRACE("behind a link");
        fs::create_directories(dir / "elsewhere");
        fs::create_directory_symlink(dir / "elsewhere", library / "link");
        JournalPlan p = plan();
        EXPECT_EQ(journalError([&] { p.copy(dir / "src", library / "link" / "new"); })->kind(),
                  JournalError::Kind::unsafePath);
    }
    {
        SCOPED_TRACE("below a folder that cannot be written");
        fs::create_directories(library / "locked");
        ::chmod(dir.path().c_str(), 0755);
        for (const fs::path& top : {library, dir / "src", dir / "pkg"}) {
            ASSERT_EQ(::lchown(top.c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
            for (const auto& item : fs::recursive_directory_iterator(top)) {
                ASSERT_EQ(
                    ::lchown(item.path().c_str(), test::unprivilegedUid(), test::unprivilegedGid()),
                    0);
            }
        }
        ::chmod((library / "locked").c_str(), 0555);
        const int status = test::runUnprivileged([&]() -> int {
            JournalPlan p = plan();
            try {
                p.copy(dir / "src", library / "locked" / "new");
            } catch (const EditorError& error) {
                return error.url() == library / "locked" ? 0 : 3;
            } catch (...) {
                return 2;
            }
            return 1;
        });
        ::chmod((library / "locked").c_str(), 0755);
        if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
        EXPECT_EQ(status, 0);
    }
}

TEST_F(JournalPlanTest, LargeTreeCopyPlansEveryFile) {
    const fs::path source = dir / "big";
    for (int folder = 0; folder < 20; ++folder) {
        for (int file = 0; file < 100; ++file) {
            put(source / ("d" + std::to_string(folder)) / ("f" + std::to_string(file)), "x");
        }
    }
    JournalPlan p = plan();
    p.copy(source, library / "big");
    EXPECT_EQ(p.record().steps.size(), 1u + 20u + 2000u);
    EXPECT_TRUE(p.contains(library / "big" / "d7" / "f42"));
    p.write(library / "big" / "d7" / "f42", bytes("x"));
    EXPECT_EQ(p.record().steps.size(), 1u + 20u + 2000u);
}

}  // namespace
}  // namespace velto::core::journalplan
