#include "VeltoCore/Journal/Legacy/LegacyRecordRelocation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using fixture::operation;
using fixture::step;
using fixture::uuid;

const base::Uuid kA = uuid("0A000000-0000-4000-8000-00000000000A");
const base::Uuid kB = uuid("0B000000-0000-4000-8000-00000000000B");

std::string historyOf(const base::Uuid& bubble) {
    return "/store/bubbles/" + bubble.lowercaseString() + "/history";
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

JournalContent inlineContent(std::string_view text) {
    return {storage::ContentHash::sha256(text), bytesOf(text), std::nullopt};
}

// Stored contents come from `blobs` by key, or inline; every read is counted.
class LegacyRecordRelocationTest : public ::testing::Test {
protected:
    LegacyRecordRelocation relocation(bool preserve = true) {
        return LegacyRecordRelocation{
            .mapping = LibraryPathMapping{{{"/lib", "/moved/lib"}, {"/store", "/moved/store"}}},
            .historyFolder = [](const base::Uuid& bubble) { return fs::path(historyOf(bubble)); },
            .bytes =
                [this](const JournalContent& content) {
                    ++reads;
                    if (content.bytes) return *content.bytes;
                    auto found = blobs.find(*content.blob);
                    if (found == blobs.end()) throw std::runtime_error("no blob " + *content.blob);
                    return bytesOf(found->second);
                },
            .preserveLibraryMoveHistory = preserve,
        };
    }

    JournalContent blob(std::string_view text) {
        const std::string key = storage::ContentHash::sha256(text);
        blobs[key] = std::string(text);
        return {key, std::nullopt, key};
    }

    // A finished record touching the library, the store and the Trash, with one fix-up for A.
    static ChangeRecord record() {
        ChangeRecord record = fixture::bareRecord();
        record.status = ChangeRecord::Status::completed;
        record.finishedAt = fixture::at(3, 0);
        record.sequence = 4;
        record.library.fileRoot = "/lib/";
        record.accessRoots = std::vector<std::string>{"/lib/extra/", "/outside/root/"};
        record.legacyAdoptionFile = "/store/old.json";
        JournalIdentity marker;
        marker.marker = kA;
        record.preconditions.push_back({kA, "/lib/研究", marker, std::nullopt});
        JournalOperation move = operation(Kind::move, "/lib/研究");
        move.to = "/lib/笔记";
        move.identity = marker;
        ChangeStep moved = step(0, move, ChangeStep::Status::done);
        moved.startedAt = fixture::at(3, 0);
        record.steps.push_back(moved);
        JournalOperation trash = operation(Kind::trash, "/lib/old.md");
        ChangeStep trashed = step(1, trash, ChangeStep::Status::done);
        trashed.result = trash;
        trashed.result->trashURL = "/home/u/.local/share/Trash/files/old.md";
        record.steps.push_back(trashed);
        record.cursor = 2;
        record.fixups.push_back({kA, "/lib/研究/", "/lib/笔记/"});
        return record;
    }

    std::map<std::string, std::string> blobs;
    int reads = 0;
};

TEST_F(LegacyRecordRelocationTest, ALibraryMoveRecordIsKeptWholeWhenAsked) {
    ChangeRecord move = record();
    move.kind = ChangeKind::libraryMove;
    move.libraryMove = LibraryMove{kB,           "/lib",
                                   "/elsewhere", "/store/l",
                                   "/store/m",   "/store/settings.json",
                                   std::nullopt, "/store/moves/x.json"};
    move.steps[0].args.content = inlineContent(R"({"a":"/lib/x"})");
    move.steps[0].args.path = "/lib/a.json";
    EXPECT_EQ(relocation(true).rewrite(move, true), move);
    EXPECT_EQ(reads, 0);

    const ChangeRecord rewritten = relocation(false).rewrite(move, true);
    EXPECT_EQ(rewritten.libraryMove->from.native(), "/moved/lib");
    EXPECT_EQ(rewritten.libraryMove->oldStorage.native(), "/moved/store/l");
    EXPECT_EQ(rewritten.steps[0].args.path, "/moved/lib/a.json");
    EXPECT_TRUE(rewritten.relocations.has_value());
}

TEST_F(LegacyRecordRelocationTest, RelocationsComeFromTheFixupsOnce) {
    ChangeRecord stored = record();
    const std::string session = historyOf(kA) + "/s.jsonl";
    stored.steps.clear();
    stored.steps.push_back(step(0, operation(Kind::write, session)));
    // The folder itself counts; a sibling that only shares its prefix does not.
    stored.steps.push_back(step(1, operation(Kind::mkdir, historyOf(kA) + "/")));
    stored.steps.push_back(step(2, operation(Kind::write, historyOf(kA) + "-old/s.jsonl")));
    JournalOperation into = operation(Kind::move, "/lib/x.md");
    into.to = historyOf(kA) + "/x.md";  // destinations are not looked at
    stored.steps.push_back(step(3, into));
    stored.steps.push_back(step(4, operation(Kind::write, session)));
    stored.cursor = 0;
    stored.fixups.push_back({kB, "/lib/b/", "/lib/c/"});  // touches nothing of B's history

    const ChangeRecord kept = relocation().rewrite(stored, false);
    ASSERT_TRUE(kept.relocations.has_value());
    EXPECT_EQ(*kept.relocations,
              (std::vector<JournalRelocation>{
                  {kA, "/lib/研究/", "/lib/笔记/", {session, historyOf(kA) + "/", session}}}));
    EXPECT_EQ(kept.steps, stored.steps);

    // A second rewrite never derives them again, but maps what they hold.
    ChangeRecord again = kept;
    again.fixups.push_back({kA, "/lib/p/", "/lib/q/"});
    const ChangeRecord moved = relocation().rewrite(again, true);
    ASSERT_EQ(moved.relocations->size(), 1u);
    EXPECT_EQ(moved.relocations->front().from, "/moved/lib/研究/");
    EXPECT_EQ(moved.relocations->front().sessionFiles.front(),
              "/moved/store/bubbles/" + kA.lowercaseString() + "/history/s.jsonl");
}

TEST_F(LegacyRecordRelocationTest, RelocationsAreEmptyWithoutFixupsAndKeptWhenEmpty) {
    ChangeRecord stored = record();
    stored.fixups.clear();
    EXPECT_EQ(relocation().rewrite(stored, false).relocations, std::vector<JournalRelocation>{});

    stored.fixups.push_back({kA, "/lib/a/", "/lib/b/"});
    stored.steps[0].args.path = historyOf(kA) + "/s.json";
    stored.relocations = std::vector<JournalRelocation>{};
    EXPECT_EQ(relocation().rewrite(stored, false).relocations, std::vector<JournalRelocation>{});
}

TEST_F(LegacyRecordRelocationTest, HistoryFoldersAreFoundUnderBothPrivateSpellings) {
    struct Case {
        const char* folder;
        const char* path;
    };
    for (const Case& c : std::vector<Case>{{"/var/s/h", "/private/var/s/h/a.json"},
                                           {"/private/tmp/s/h", "/tmp/s/h/a.json"}}) {
        LegacyRecordRelocation rewriter = relocation();
        rewriter.historyFolder = [&](const base::Uuid&) { return fs::path(c.folder); };
        ChangeRecord stored = record();
        stored.steps[0].args.path = c.path;
        const ChangeRecord out = rewriter.rewrite(stored, false);
        ASSERT_EQ(out.relocations->size(), 1u) << c.path;
        EXPECT_EQ(out.relocations->front().sessionFiles, std::vector<std::string>{c.path});
    }
}

TEST_F(LegacyRecordRelocationTest, StepContentsOfJsonFilesFollowTheMove) {
    const std::string conversation = R"({"workingDirectory":"file:///lib/a/","title":"t"})";
    const std::string movedConversation =
        R"({"title":"t","workingDirectory":"file:///moved/lib/a/"})";
    const std::string log = "{\"event\":{\"file\":\"/lib/a.md\"}}\n{torn\n";
    const std::string movedLog = "{\"event\":{\"file\":\"/moved/lib/a.md\"}}\n{torn\n";
    const std::string document = R"({"root":"/lib/a"})";
    const std::string movedDocument = "{\n  \"root\" : \"\\/moved\\/lib\\/a\"\n}\n";
    const std::string history = historyOf(kA);

    struct Case {
        std::string path;
        JournalContent content;
        std::optional<std::string> expected;  // nothing: the content stays as it was
    };
    const std::vector<Case> cases = {
        {history + "/c.json", inlineContent(conversation), movedConversation},
        {history + "/c.jsonl", blob(log), movedLog},
        {"/lib/notes/x.json", inlineContent(document), movedDocument},
        {"/lib/notes/x.json", blob(document), movedDocument},
        {"/store/bubbles/a/meta.json", inlineContent(document), std::nullopt},
        {"/lib/notes/X.JSON", inlineContent(document), std::nullopt},
        // Several lines are not one document, and a conversation record only maps its places.
        {"/lib/notes/log.jsonl", inlineContent(log), std::nullopt},
        {"/lib/notes/bad.json", inlineContent("{\"root\":"), std::nullopt},
        {"/lib/notes/other.json", blob(R"({"root":"/other"})"), std::nullopt},
        {"/lib/pic.png", inlineContent("/lib/a"), std::nullopt},
    };
    for (const Case& c : cases) {
        ChangeRecord stored = record();
        stored.steps[1].args = operation(Kind::write, c.path);
        stored.steps[1].args.content = c.content;
        stored.steps[1].args.previous = JournalContent{std::string(64, 'a'), {}, {}};
        stored.steps[1].result = stored.steps[1].args;
        reads = 0;
        const ChangeRecord out = relocation().rewrite(stored, false);
        const JournalContent expected = c.expected ? inlineContent(*c.expected) : c.content;
        EXPECT_EQ(out.steps[1].args.content, expected) << c.path;
        EXPECT_EQ(out.steps[1].result->content, expected) << c.path;
        EXPECT_EQ(out.steps[1].args.previous, stored.steps[1].args.previous) << c.path;
        // Each body is read once per operation, whatever its file; a digest alone never.
        EXPECT_EQ(reads, 2) << c.path;
    }
}

TEST_F(LegacyRecordRelocationTest, FailuresOfReadingAndMappingContentsPassOn) {
    ChangeRecord stored = record();
    stored.steps[1].args = operation(Kind::write, "/lib/pic.png");
    stored.steps[1].args.content = JournalContent{std::string(64, 'b'), {}, std::string(64, 'b')};
    EXPECT_THROW(relocation().rewrite(stored, false), std::runtime_error);

    stored.steps[1].args = operation(Kind::write, "/lib/a.json");
    stored.steps[1].args.content = inlineContent(R"({"/lib/k":1,"/moved/lib/k":2})");
    const auto collision =
        test::errorOf<LibraryPathMapping::Collision>([&] { relocation().rewrite(stored, false); });
    EXPECT_EQ(collision, LibraryPathMapping::Collision("/moved/lib/k", {"/lib/k", "/moved/lib/k"}));
}

TEST_F(LegacyRecordRelocationTest, IdentitiesPassThroughTheTransformInStepOrder) {
    ChangeRecord stored = record();
    stored.steps[1].args.identity = JournalIdentity{.sha256 = std::string(64, '1')};
    stored.steps[1].result->identity = JournalIdentity{.sha256 = std::string(64, '2')};
    std::vector<std::optional<JournalIdentity>> seen;
    const JournalIdentity replaced{.sha256 = std::string(64, 'f')};
    const ChangeRecord out =
        relocation().rewrite(stored, false, [&](const std::optional<JournalIdentity>& identity) {
            seen.push_back(identity);
            return std::optional<JournalIdentity>(replaced);
        });
    EXPECT_EQ(seen, (std::vector<std::optional<JournalIdentity>>{
                        stored.steps[0].args.identity, stored.steps[1].args.identity,
                        stored.steps[1].result->identity, stored.preconditions[0].identity}));
    EXPECT_EQ(out.steps[0].args.identity, replaced);
    EXPECT_EQ(out.steps[1].result->identity, replaced);
    EXPECT_EQ(out.preconditions[0].identity, replaced);

    const auto failure = test::errorOf<std::runtime_error>([&] {
        relocation().rewrite(stored, false, [](const std::optional<JournalIdentity>&) {
            throw std::runtime_error("identity");
            return std::optional<JournalIdentity>();
        });
    });
    EXPECT_TRUE(failure.has_value());
}

TEST_F(LegacyRecordRelocationTest, EveryPathOfTheRecordMovesOnlyWhenAsked) {
    // As stored: dates in whole seconds.
    const ChangeRecord stored = PlanJson::decode<ChangeRecord>(LegacyRecordCodec::encode(record()));

    ChangeRecord unmoved = relocation().rewrite(stored, false);
    EXPECT_EQ(unmoved.relocations->size(), 0u);
    unmoved.relocations.reset();
    EXPECT_EQ(unmoved, stored);

    const ChangeRecord out = relocation().rewrite(stored, true);
    ChangeRecord expected = stored;
    expected.relocations = std::vector<JournalRelocation>{};
    expected.library.fileRoot = "/moved/lib/";
    expected.accessRoots = std::vector<std::string>{"/moved/lib/extra/", "/outside/root/"};
    expected.legacyAdoptionFile = "/moved/store/old.json";
    expected.preconditions[0].filePath = "/moved/lib/研究";
    expected.steps[0].args.path = "/moved/lib/研究";
    expected.steps[0].args.to = "/moved/lib/笔记";
    expected.steps[1].args.path = "/moved/lib/old.md";
    expected.steps[1].result->path = "/moved/lib/old.md";
    expected.fixups[0] = {kA, "/moved/lib/研究/", "/moved/lib/笔记/"};
    EXPECT_EQ(out, expected);

    // Nothing to map: the record exactly as it was, to the fraction of a second.
    ChangeRecord bare = fixture::bareRecord();
    bare.library.fileRoot = "/elsewhere/";
    bare.createdAt += std::chrono::milliseconds(678);
    bare.relocations = std::vector<JournalRelocation>{};
    EXPECT_EQ(relocation().rewrite(bare, true), bare);
}

}  // namespace
}  // namespace velto::core
