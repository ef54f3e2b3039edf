#include "VeltoCore/Journal/Runner/JournalHistoryRelocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::historyrelocation {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

const base::Uuid kRecord = *base::Uuid::parse("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
const base::Uuid kBubble = *base::Uuid::parse("6F1D2E3C-4B5A-4968-8776-A5B4C3D2E1F0");

PlanTime at(int seconds) {
    using namespace std::chrono;
    return PlanTime{sys_days{2026y / 3 / 1} + std::chrono::seconds{seconds}};
}

JournalOperation operation(Kind kind, const fs::path& path) {
    JournalOperation op;
    op.op = kind;
    op.path = path.native();
    return op;
}

JournalIdentity generationOf(const fs::path& url) {
    return JournalIdentity{.generation = storage::FileIdentity::read(*test::realFileSystem(), url)};
}

JournalIdentity digest(const std::string& text) {
    return JournalIdentity{.sha256 = storage::ContentHash::sha256(text)};
}

// A library, its package and its journal on disk; the move takes the library to "Moved".
class JournalHistoryRelocationTest : public ::testing::Test {
protected:
    JournalHistoryRelocationTest()
        : library(dir / "Library"),
          moved(dir / "Moved"),
          layout{dir / "pkg" / "bubbles"},
          root(open()),
          journal(std::make_shared<JournalDirectory>(layout.journal(root))) {
        fs::create_directories(journal->location() / "blobs");
    }

    storage::LibraryRoot open() {
        fs::create_directories(library);
        fs::create_directories(layout.internalRoot);
        return storage::LibraryRoot::open(test::realFileSystem(), library);
    }

    JournalHistoryRelocation relocation(bool copying) {
        JournalPaths paths(
            root,
            StoreFiles::open(layout, storage::StorageEnvironment::system(test::realFileSystem())),
            {}, journal);
        StepRunner runner(std::move(paths), {}, nullptr, [](const fs::path& url) -> fs::path {
            throw JournalError::unsafePath(url);
        });
        return JournalHistoryRelocation{
            .mapping = LibraryPathMapping{{{library, moved}}},
            .runner = std::move(runner),
            .copying = copying,
            .preserveLibraryMoveHistory = true,
        };
    }

    // A finished record whose one step has `args` (and `result`, when given) and whose
    // precondition names `args`' path with the same identity.
    ChangeRecord record(const JournalOperation& args,
                        const std::optional<JournalOperation>& result = std::nullopt) {
        ChangeRecord record;
        record.id = kRecord;
        record.title = "测试";
        record.createdAt = at(1);
        record.updatedAt = at(2);
        record.library.fileRoot = library.native() + "/";
        record.status = ChangeRecord::Status::completed;
        ChangeStep step;
        step.args = args;
        step.result = result;
        step.status = ChangeStep::Status::done;
        record.steps.push_back(step);
        record.cursor = 1;
        record.preconditions.push_back({std::nullopt, args.path, args.identity, std::nullopt});
        return record;
    }

    test::TempDir dir;
    fs::path library;
    fs::path moved;
    StoreLayout layout;
    storage::LibraryRoot root;
    std::shared_ptr<JournalDirectory> journal;
};

TEST_F(JournalHistoryRelocationTest, ARenamingMoveMapsPathsAndKeepsEveryIdentity) {
    test::writeFile(library / "a.md", "text");
    JournalOperation write = operation(Kind::write, library / "a.md");
    write.identity = generationOf(library / "a.md");
    const ChangeRecord stored = record(write);

    const ChangeRecord out = relocation(false).rewrite(stored, true);
    EXPECT_EQ(out.steps[0].args.path, (moved / "a.md").native());
    EXPECT_EQ(out.steps[0].args.identity, write.identity);
    EXPECT_EQ(out.preconditions[0].identity, write.identity);
    EXPECT_EQ(out.preconditions[0].filePath, (moved / "a.md").native());
    EXPECT_EQ(out.library.fileRoot, moved.native() + "/");

    // Without path mapping the paths stay too.
    EXPECT_EQ(relocation(false).rewrite(stored, false).steps[0].args.path, write.path);
}

TEST_F(JournalHistoryRelocationTest, ACopyingMoveBindsGenerationsToContent) {
    test::writeFile(library / "a.md", "text");
    test::writeFile(library / "Bubble" / ".velto-id", kBubble.uuidString());
    test::writeFile(library / "Bubble" / "n.md", "note");
    fs::create_directories(library / "empty");
    test::writeFile(dir / "outside" / "t.md", "trashed");

    JournalIdentity bubble = generationOf(library / "Bubble");
    bubble.marker = kBubble;
    JournalOperation trashed = operation(Kind::trash, library / "gone.md");
    trashed.identity = generationOf(dir / "outside" / "t.md");
    JournalOperation trashResult = trashed;
    trashResult.trashURL = (dir / "outside" / "t.md").native();
    // Moved away already: found at its destination.
    JournalOperation movedAway = operation(Kind::move, library / "old name.md");
    movedAway.to = (library / "a.md").native();
    movedAway.identity = generationOf(library / "a.md");
    JournalOperation created = operation(Kind::mkdir, library.native() + "/empty/");
    created.identity = generationOf(library / "empty");
    JournalOperation digestOnly = operation(Kind::write, library / "a.md");
    digestOnly.identity = digest("an older text");

    const JournalTreeManifest bubbleTree =
        JournalTreeManifest::read(library / "Bubble", *test::realFileSystem());
    struct Case {
        const char* name;
        JournalOperation args;
        std::optional<JournalOperation> result;
        std::optional<JournalIdentity> expected;
    };
    const std::vector<Case> cases = {
        {"file", movedAway, std::nullopt, digest("text")},
        {"Bubble folder",
         [&] {
             JournalOperation op = operation(Kind::marker, library / "Bubble");
             op.identity = bubble;
             return op;
         }(),
         std::nullopt, JournalIdentity{.tree = bubbleTree}},
        {"created folder", created, std::nullopt,
         JournalIdentity{
             .tree = JournalTreeManifest::read(library / "empty", *test::realFileSystem())}},
        {"content identity", digestOnly, std::nullopt, digestOnly.identity},
        // Only in the Trash, which the move leaves where it is.
        {"outside the library", trashed, trashResult, trashed.identity},
    };
    for (const Case& c : cases) {
        const ChangeRecord out = relocation(true).rewrite(record(c.args, c.result), true);
        EXPECT_EQ(out.steps[0].args.identity, c.expected) << c.name;
        EXPECT_EQ(out.preconditions[0].identity, c.expected) << c.name;
    }
}

TEST_F(JournalHistoryRelocationTest, EquivalentSpellingsAreOnePlaceAndPrefixesAreNot) {
    // The record spells the library's folder decomposed; the disk and the move composed.
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    test::writeFile(library / composed / "a.md", "text");
    test::writeFile(dir / "Library2" / "b.md", "other");
    JournalOperation write = operation(Kind::write, library / decomposed / "a.md");
    write.identity = generationOf(library / composed / "a.md");
    JournalOperation sibling = operation(Kind::write, dir / "Library2" / "b.md");
    sibling.identity = generationOf(dir / "Library2" / "b.md");
    ChangeRecord stored = record(write);
    stored.steps.push_back(stored.steps[0]);
    stored.steps[1].index = 1;
    stored.steps[1].args = sibling;
    stored.cursor = 2;
    stored.preconditions.push_back({std::nullopt, sibling.path, sibling.identity, std::nullopt});

    JournalHistoryRelocation relocating = relocation(true);
    relocating.mapping.pairs = {{library / composed, moved}, {library, dir / "Elsewhere"}};
    const ChangeRecord out = relocating.rewrite(stored, true);
    EXPECT_EQ(out.steps[0].args.path, (moved / "a.md").native());
    EXPECT_EQ(out.steps[0].args.identity, digest("text"));
    // "Library2" only begins like "Library": neither its path nor its identity moves.
    EXPECT_EQ(out.steps[1].args.path, sibling.path);
    EXPECT_EQ(out.steps[1].args.identity, sibling.identity);
    EXPECT_EQ(out.preconditions[1].identity, sibling.identity);
}

TEST_F(JournalHistoryRelocationTest, AReplacedItemKeepsItsIdentity) {
    test::writeFile(library / "a.md", "text");
    JournalOperation write = operation(Kind::write, library / "a.md");
    write.identity = generationOf(library / "a.md");
    // Another file under the same name: another inode.
    test::writeFile(library / "b.md", "text");
    fs::rename(library / "b.md", library / "a.md");
    ASSERT_NE(generationOf(library / "a.md"), *write.identity);

    EXPECT_EQ(relocation(true).rewrite(record(write), false).steps[0].args.identity,
              write.identity);
}

TEST_F(JournalHistoryRelocationTest, LinksAndSpecialFilesAreRefusedNotFollowed) {
    test::writeFile(dir / "target" / "a.md", "text");
    const fs::path link = library / "link.md";
    fs::create_symlink(dir / "target" / "a.md", link);
    fs::create_directory_symlink(dir / "target", library / "folder");
    const fs::path fifo = library / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::writeFile(library / "Copied" / JournalTreeManifest::completeMarkerName, "{}");
    test::writeFile(library / "WithPipe" / "a.md", "a");
    ASSERT_EQ(::mkfifo((library / "WithPipe" / "p").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        JournalIdentity identity;
        JournalError expected;
    };
    const std::vector<Case> cases = {
        {link, generationOf(dir / "target" / "a.md"), JournalError::unsafePath(link)},
        {library / "folder" / "a.md", generationOf(dir / "target" / "a.md"),
         JournalError::unsafePath(library / "folder" / "a.md")},
        {fifo, generationOf(fifo), JournalError::io(fifo, EINVAL)},
        {library / "Copied", generationOf(library / "Copied"),
         JournalError::conflict(library / "Copied" / JournalTreeManifest::completeMarkerName)},
        {library / "WithPipe", generationOf(library / "WithPipe"),
         JournalError::unsafePath(library / "WithPipe" / "p")},
    };
    for (const Case& c : cases) {
        JournalOperation op = operation(Kind::write, c.path);
        op.identity = c.identity;
        const auto error =
            test::errorOf<JournalError>([&] { relocation(true).rewrite(record(op), true); });
        EXPECT_EQ(error, c.expected) << c.path;
    }
}

TEST_F(JournalHistoryRelocationTest, AnEarlierLibraryMoveComesBackUnchanged) {
    test::writeFile(library / "a.md", "text");
    JournalOperation write = operation(Kind::write, library / "a.md");
    write.identity = generationOf(library / "a.md");
    ChangeRecord stored = record(write);
    stored.kind = ChangeKind::libraryMove;
    stored.libraryMove =
        LibraryMove{kRecord,    dir / "Before", library,      dir / "s1",
                    dir / "s2", dir / "s",      std::nullopt, dir / "locator.json"};
    EXPECT_EQ(relocation(true).rewrite(stored, true), stored);
}

TEST_F(JournalHistoryRelocationTest, HistoryFilesAreReadFromTheJournalWhereItIsNow) {
    const fs::path session = layout.history(kBubble) / "s.jsonl";
    const std::string log = "{\"event\":{\"file\":\"" + (library / "a.md").native() + "\"}}\n";
    const std::string key = storage::ContentHash::sha256(log);
    test::writeFile(journal->location() / "blobs" / key, log);

    JournalOperation write = operation(Kind::write, session);
    write.content = JournalContent{key, std::nullopt, key};
    ChangeRecord stored = record(write);
    stored.fixups.push_back({kBubble, library / "B", library / "C"});

    const JournalHistoryRelocation relocating = relocation(true);
    // The folder holding the journal moves after the relocation is made: its contents are
    // read at the new place.
    const fs::path storage = journal->location().parent_path();
    fs::rename(storage, dir / "storage");
    journal->relocate(storage, dir / "storage");

    const ChangeRecord out = relocating.rewrite(stored, false);
    const std::string movedLog = "{\"event\":{\"file\":\"" + (moved / "a.md").native() + "\"}}\n";
    const std::vector<std::uint8_t> movedBytes(movedLog.begin(), movedLog.end());
    EXPECT_EQ(out.steps[0].args.content,
              (JournalContent{storage::ContentHash::sha256(movedLog), movedBytes, std::nullopt}));
    ASSERT_TRUE(out.relocations.has_value());
    EXPECT_EQ(
        *out.relocations,
        (std::vector<JournalRelocation>{
            {kBubble, (library / "B").native(), (library / "C").native(), {session.native()}}}));

    // A stored content that is no longer there fails the relocation.
    fs::remove(dir / "storage" / "journal" / "blobs" / key);
    EXPECT_EQ(test::errorOf<JournalError>([&] { relocating.rewrite(stored, false); }),
              JournalError::io(dir / "storage" / "journal" / "blobs" / key, ENOENT));
}

}  // namespace
}  // namespace velto::core::historyrelocation
