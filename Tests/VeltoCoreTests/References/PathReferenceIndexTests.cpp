#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/References/ReferenceMaintenance.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::pathreferenceindex {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");
const base::Uuid kB = *base::Uuid::parse("22222222-2222-2222-2222-222222222222");
const std::string kKeyA = "11111111-1111-1111-1111-111111111111";
const std::string kKeyB = "22222222-2222-2222-2222-222222222222";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string fingerprintOf(const fs::path& file) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0);
    return fmt::format("{}:{}:{}:{}:{}:{}:{}", status.st_dev, status.st_ino, status.st_size,
                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                       status.st_ctim.tv_nsec);
}

class PathReferenceIndexTest : public ::testing::Test {
protected:
    PathReferenceIndexTest() {
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", dir.path().c_str(), 1);
        fs::create_directories(library / "A");
        fs::create_directories(library / "B");
        fs::create_directories(dir.path() / "pkg" / "bubbles");
    }
    ~PathReferenceIndexTest() override {
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    PathReferenceIndex index() {
        auto environment = storage::StorageEnvironment::system(disk);
        return PathReferenceIndex(
            storage::LibraryRoot::open(disk, library),
            StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
            LibraryGate::create());
    }

    LibraryTree tree() const {
        return indextest::treeOf(library, {indextest::bubbleAt(library, {.id = "A", .uuid = kA}),
                                           indextest::bubbleAt(library, {.id = "B", .uuid = kB})});
    }

    fs::path referencesFile(const PathReferenceIndex& references) const { return references.url(); }

    velto::test::TempDir dir;
    fs::path library = dir.path() / "Library";
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk =
        std::make_shared<velto::test::FaultInjectingFileSystem>();
    std::optional<std::string> savedHome;
};

TEST_F(PathReferenceIndexTest, RecordedFailureIsKeptAndLogged) {
    PathReferenceIndex references = index();
    EXPECT_FALSE(references.lastError());

    const JournalError failure = JournalError::unsafePath(dir.path() / "Library" / "链接");
    base::ScopedLogCapture capture;
    references.record(failure);

    EXPECT_EQ(references.lastError(), failure.userMessage());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    EXPECT_EQ(records[0].category, "PathReference");
    EXPECT_EQ(records[0].message, "路径索引：" + failure.userMessage());
}

TEST_F(PathReferenceIndexTest, UnbuiltIndexLoadsAndTakesCompletionsWithoutChange) {
    PathReferenceIndex references = index();
    references.load();
    references.synchronizeOrigins();
    references.completed(ReferenceCompletion{
        .isFixup = false,
        .subjects = {},
        .effects = {ReferenceCompletion::Wrote{dir.path() / "Library" / "a.md"}},
    });
    EXPECT_FALSE(references.built);
    EXPECT_FALSE(references.lastError());
    EXPECT_FALSE(fs::exists(references.url()));

    references.aliasWrites["$文档/a.md"] = {"文档/a.md"};
    const fs::path fixups = dir.path() / "fixups";
    ReferenceMaintenance(
        references, fixups, [&] { return PathFixupTicket::list(fixups, *disk); },
        [](const PathFixupTicket&, const fs::path&) { FAIL() << "no ticket to write"; }, {})
        .queueAliasWrites();
    // A document the index does not hold has nothing to fix.
    EXPECT_TRUE(references.aliasWrites.empty());
}

TEST_F(PathReferenceIndexTest, AScanWritesEveryStyleOfLiteralIntoTheReferencesFile) {
    const std::string root = library.native();
    const std::string text = "abs " + root +
                             "/B/data.csv\n"
                             "home ~/Library/B/data.csv\n"
                             "url file://" +
                             root +
                             "/B/data.csv\n"
                             "rel ./../B/data.csv\n"
                             "var $DATA/data.csv\n";
    writeFile(library / "A" / "notes.md", text);
    writeFile(library / "note.md", "outside every Bubble " + root + "/B/x.md\n");

    PathReferenceIndex references = index();
    references.writeRules({{"$DATA", root + "/B/"}});
    references.update({}, tree());

    const std::string document = root + "/A/notes.md";
    const std::string expected =
        R"({"files":{"@DOC@":{"basePath":"@DOC@","fingerprint":"@FP@","hash":"@HASH@",)"
        R"("owner":"@A@","path":"@DOC@","references":[)"
        R"({"decomposed":false,"escaped":false,"length":@L1@,"line":1,"offset":4,)"
        R"("privatePrefix":false,"style":"absolute","targetPath":"/data.csv","targetUUID":"@B@",)"
        R"("text":"@ROOT@/B/data.csv"},)"
        R"({"decomposed":false,"escaped":false,"length":20,"line":2,"offset":@O2@,)"
        R"("privatePrefix":false,"style":"home","targetPath":"/data.csv","targetUUID":"@B@",)"
        R"("text":"~/Library/B/data.csv"},)"
        R"({"decomposed":false,"escaped":false,"length":@L3@,"line":3,"offset":@O3@,)"
        R"("privatePrefix":false,"style":"fileURL","targetPath":"/data.csv","targetUUID":"@B@",)"
        R"("text":"file://@ROOT@/B/data.csv"},)"
        R"({"decomposed":false,"escaped":false,"length":15,"line":4,"offset":@O4@,)"
        R"("privatePrefix":false,"style":"fileRelative","targetPath":"/data.csv",)"
        R"("targetUUID":"@B@","text":"./../B/data.csv"},)"
        R"({"decomposed":false,"escaped":false,"length":14,"line":5,"offset":@O5@,)"
        R"("privatePrefix":false,"style":"variable","targetPath":"/data.csv","targetUUID":"@B@",)"
        R"("text":"$DATA/data.csv","variable":"$DATA"}],"unresolved":[]}},)"
        R"("root":"@ROOT@","targets":{"@A@":{"aliases":[],"path":"@ROOT@/A","present":true},)"
        R"("@B@":{"aliases":[],"path":"@ROOT@/B","present":true}},)"
        R"("variables":{"$DATA":"@ROOT@/B"},"version":1})";
    const std::size_t l1 = root.size() + 11;
    const std::size_t o2 = 4 + l1 + 1 + 5;
    const std::size_t o3 = o2 + 20 + 1 + 4;
    const std::size_t o4 = o3 + l1 + 7 + 1 + 4;
    const std::size_t o5 = o4 + 15 + 1 + 4;
    std::string want = expected;
    for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
             {"@DOC@", document},
             {"@FP@", fingerprintOf(library / "A" / "notes.md")},
             {"@HASH@", storage::ContentHash::sha256(text)},
             {"@ROOT@", root},
             {"@A@", kKeyA},
             {"@B@", kKeyB},
             {"@L1@", std::to_string(l1)},
             {"@L3@", std::to_string(l1 + 7)},
             {"@O2@", std::to_string(o2)},
             {"@O3@", std::to_string(o3)},
             {"@O4@", std::to_string(o4)},
             {"@O5@", std::to_string(o5)}})
        want = replaced(want, from, to);
    EXPECT_EQ(readFile(references.url()), want);
    EXPECT_FALSE(references.dirty);
    EXPECT_TRUE(references.built);
    EXPECT_EQ(references.reverse().at(kKeyB), std::set<std::string>{document});
    EXPECT_EQ(references.summary().references, 5);

    // The stored index is taken back as it was written.
    PathReferenceIndex reloaded = index();
    reloaded.load();
    EXPECT_TRUE(reloaded.built);
    EXPECT_FALSE(reloaded.lastError());
    EXPECT_EQ(reloaded.snapshot(), references.snapshot());
}

TEST_F(PathReferenceIndexTest, ADocumentNamedInDecomposedFormIsIndexedUnderItsComposedKey) {
    const std::string nfd = "cafe\xCC\x81.md";
    const std::string nfc = "caf\xC3\xA9.md";
    writeFile(library / "A" / nfd, library.native() + "/B/x.md\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());

    const std::string key = library.native() + "/A/" + nfc;
    ASSERT_TRUE(references.snapshot().files.contains(key));
    EXPECT_EQ(references.snapshot().files.at(key).references.size(), 1u);

    // A named document is found on disk under its other spelling.
    writeFile(library / "A" / nfd, library.native() + "/B/x.md " + library.native() + "/B/y.md\n");
    references.update({LibraryFileEvent(library / "A" / nfc, false, false, false)}, tree());
    EXPECT_EQ(references.snapshot().files.at(key).references.size(), 2u);
}

TEST_F(PathReferenceIndexTest, DocumentContentsDecideWhatIsIndexed) {
    const std::string literal = library.native() + "/B/x.md";
    const std::size_t limit = PathReferenceLimits::kMaximumBytes;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::int64_t> offset;  // of the only literal; none: not indexed
        std::int64_t line = 1;
    };
    const auto padded = [&](std::size_t size) {
        std::string bytes = literal + "\n";
        bytes.resize(size, 'x');
        return bytes;
    };
    const Case cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + literal + "\n", 3},
        {"CRLF line ends", "one\r\n" + literal + "\r\nthree\r\n", 5, 2},
        {"exactly the limit", padded(limit), 0},
        {"one byte over the limit", padded(limit + 1), std::nullopt},
        {"invalid UTF-8", literal + "\n\xFF\xFE\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(library / "A" / "doc.md", c.bytes);
        PathReferenceIndex references = index();
        references.reconcile(tree());
        const std::string key = library.native() + "/A/doc.md";
        EXPECT_FALSE(references.lastError());
        if (!c.offset) {
            EXPECT_FALSE(references.snapshot().files.contains(key));
            continue;
        }
        ASSERT_TRUE(references.snapshot().files.contains(key));
        const auto& found = references.snapshot().files.at(key).references;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].offset, *c.offset);
        EXPECT_EQ(found[0].line, c.line);
        EXPECT_EQ(found[0].text, literal);
    }
}

TEST_F(PathReferenceIndexTest, AnUnreadableDocumentIsRecordedAndTheOthersAreIndexed) {
    for (const char* name : {"a.md", "bad.md", "c.md"})
        writeFile(library / "A" / name, library.native() + "/B/x.md\n");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat && call.path.ends_with("bad.md"))
            return -EACCES;
        return 0;
    });
    PathReferenceIndex references = index();
    base::ScopedLogCapture capture;
    references.reconcile(tree());

    const auto& files = references.snapshot().files;
    EXPECT_TRUE(files.contains(library.native() + "/A/a.md"));
    EXPECT_FALSE(files.contains(library.native() + "/A/bad.md"));
    EXPECT_TRUE(files.contains(library.native() + "/A/c.md"));
    ASSERT_TRUE(references.lastError());
    EXPECT_EQ(*references.lastError(),
              JournalError::io(library / "A" / "bad.md", EACCES).userMessage());
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].category, "PathReference");
}

TEST_F(PathReferenceIndexTest, AnUnreadableDocumentDoesNotStopAnUpdate) {
    for (const char* name : {"a.md", "bad.md", "c.md"})
        writeFile(library / "A" / name, "old\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());
    for (const char* name : {"a.md", "bad.md", "c.md"})
        writeFile(library / "A" / name, library.native() + "/B/x.md\n");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat && call.path.ends_with("bad.md"))
            return -EACCES;
        return 0;
    });
    std::vector<LibraryFileEvent> events;
    for (const char* name : {"a.md", "bad.md", "c.md"})
        events.emplace_back(library / "A" / name, false, false, false);
    references.update(events, tree());

    const auto& files = references.snapshot().files;
    EXPECT_EQ(files.at(library.native() + "/A/a.md").references.size(), 1u);
    EXPECT_EQ(files.at(library.native() + "/A/bad.md").references.size(), 0u);
    EXPECT_EQ(files.at(library.native() + "/A/c.md").references.size(), 1u);
    EXPECT_EQ(references.lastError(),
              JournalError::io(library / "A" / "bad.md", EACCES).userMessage());
    // What was read is saved.
    EXPECT_FALSE(references.dirty);
    EXPECT_EQ(PathReferenceSnapshot::decode(readFile(references.url())), references.snapshot());
}

TEST_F(PathReferenceIndexTest, UnchangedDocumentsAreNotReadAgain) {
    for (const char* name : {"a.md", "b.md", "c.md"})
        writeFile(library / "A" / name, library.native() + "/B/x.md\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());
    EXPECT_EQ(references.scannedFiles, 3);
    const PathReferenceSnapshot before = references.snapshot();

    // Unreadable from now on: a read would be recorded.
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat && call.path.ends_with(".md")) return -EIO;
        return 0;
    });
    references.reconcile(tree());
    EXPECT_EQ(references.scannedFiles, 3);
    EXPECT_FALSE(references.lastError());
    EXPECT_EQ(references.snapshot(), before);
    disk->setHook({});

    // Only the status changed: read again, the references stay.
    const fs::path touched = library / "A" / "b.md";
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    references.reconcile(tree());
    EXPECT_EQ(references.scannedFiles, 4);
    const PathReferenceFile& entry = references.snapshot().files.at(touched.native());
    EXPECT_EQ(entry.fingerprint, fingerprintOf(touched));
    EXPECT_EQ(entry.references, before.files.at(touched.native()).references);
}

TEST_F(PathReferenceIndexTest, ADamagedRulesFileIsSetAsideAndWorkGoesOn) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not JSON", "{\"$DATA\": "},
        {"a number as a value", "{\"$DATA\": 3}"},
        {"a folder outside the library", "{\"$DATA\": \"/elsewhere\"}"},
        {"a name without $", "{\"DATA\": \"" + library.native() + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathReferenceIndex references = index();
        const fs::path rules = references.rulesURL();
        fs::remove_all(rules.parent_path());
        writeFile(rules, c.content);
        base::ScopedLogCapture capture;
        ASSERT_NO_THROW(references.load());
        EXPECT_TRUE(references.loaded);
        EXPECT_TRUE(references.snapshot().variables.empty());
        EXPECT_TRUE(references.lastError());
        EXPECT_FALSE(fs::exists(rules));
        fs::path aside = rules;
        aside += ".corrupt";
        EXPECT_EQ(readFile(aside), c.content);

        // The index still builds.
        references.reconcile(tree());
        EXPECT_TRUE(references.built);
    }
}

TEST_F(PathReferenceIndexTest, RulesAreValidatedWrittenCanonicallyAndReadBack) {
    const std::string root = library.native();
    PathReferenceIndex references = index();
    const PathVariables invalid[] = {
        {{"$DATA", "/elsewhere"}}, {{"$DATA", "docs"}}, {{"DATA", root}},     {{"$", root}},
        {{"$MY DATA", root}},      {{"$A/B", root}},    {{"$\u3000X", root}},
    };
    for (const PathVariables& rules : invalid) {
        EXPECT_THROW(references.writeRules(rules), JournalError);
    }
    EXPECT_FALSE(fs::exists(references.rulesURL()));

    writeFile(library / "A" / "a.md", "$DATA/x.md\n");
    references.reconcile(tree());
    references.writeRules({{"$DATA", root + "/A/../B/"}, {"$ROOT", root}});
    EXPECT_EQ(readFile(references.rulesURL()),
              "{\n  \"$DATA\" : \"" + root + "/B\",\n  \"$ROOT\" : \"" + root + "\"\n}");
    EXPECT_FALSE(references.built);
    EXPECT_TRUE(references.dirty);
    EXPECT_TRUE(references.snapshot().files.empty());
    EXPECT_EQ(references.reparsing.size(), 1u);

    // Reading the same rules again changes nothing.
    references.reconcile(tree());
    const PathReferenceSnapshot built = references.snapshot();
    references.readRules();
    EXPECT_TRUE(references.built);
    EXPECT_EQ(references.snapshot(), built);
    EXPECT_EQ(built.files.at(root + "/A/a.md").references.at(0).targetUUID, kKeyB);

    // A deleted rules file keeps the variables.
    fs::remove(references.rulesURL());
    references.readRules();
    EXPECT_EQ(references.snapshot().variables.size(), 2u);
}

TEST_F(PathReferenceIndexTest, TargetsFollowTheTreeAndKeepTheirFormerPaths) {
    writeFile(library / "B" / "inner.md", "./x.md\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());
    const std::string root = library.native();

    fs::rename(library / "B", library / "C");
    const LibraryTree moved =
        indextest::treeOf(library, {indextest::bubbleAt(library, {.id = "A", .uuid = kA}),
                                    indextest::bubbleAt(library, {.id = "C", .uuid = kB})});
    references.updateTargets(moved);
    const PathReferenceTarget& target = references.snapshot().targets.at(kKeyB);
    EXPECT_EQ(target.path, root + "/C");
    EXPECT_EQ(target.aliases, std::vector<std::string>{root + "/B"});
    EXPECT_EQ(target.relativeAliases, std::vector<std::string>{"B"});
    // The document followed its owner without being read.
    EXPECT_TRUE(references.snapshot().files.contains(root + "/C/inner.md"));
    EXPECT_EQ(references.scannedFiles, 1);

    const std::int64_t version = references.mappingVersion;
    references.setTarget(kKeyB, root + "/C", true);
    EXPECT_EQ(references.mappingVersion, version);

    // A Bubble gone from the tree keeps its target, absent.
    references.updateTargets(
        indextest::treeOf(library, {indextest::bubbleAt(library, {.id = "A", .uuid = kA})}));
    EXPECT_FALSE(references.snapshot().targets.at(kKeyB).present);
}

TEST_F(PathReferenceIndexTest, AForeignOrDamagedStoredIndexIsIgnored) {
    PathReferenceIndex first = index();
    writeFile(first.url(), "{\"version\":2,\"root\":\"" + library.native() +
                               "\",\"variables\":{},\"targets\":{},\"files\":{}}");
    first.load();
    EXPECT_FALSE(first.built);
    EXPECT_EQ(first.lastError(), JournalError::invalidRecord().userMessage());

    writeFile(first.url(), "{\"version\":1,\"root\":\"" + library.native() +
                               "\",\"variables\":{},\"targets\":{\"x\":{\"path\":\"" +
                               library.native() +
                               "/A\",\"present\":true,\"aliases\":[]}},"
                               "\"files\":{}}");
    PathReferenceIndex second = index();
    second.load();
    EXPECT_FALSE(second.built);
    EXPECT_EQ(second.lastError(), JournalError::invalidRecord().userMessage());
}

TEST_F(PathReferenceIndexTest, FolderEventsDropTheDocumentsThatAreGone) {
    writeFile(library / "A" / "sub" / "a.md", library.native() + "/B/x.md\n");
    writeFile(library / "A" / "subway" / "b.md", library.native() + "/B/x.md\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());
    fs::remove_all(library / "A" / "sub");
    references.update({LibraryFileEvent(library / "A" / "sub", true, false, true)}, tree());
    EXPECT_FALSE(references.snapshot().files.contains(library.native() + "/A/sub/a.md"));
    EXPECT_TRUE(references.snapshot().files.contains(library.native() + "/A/subway/b.md"));
    EXPECT_TRUE(references.reverse().at(kKeyB).size() == 1);
}

TEST_F(PathReferenceIndexTest, OnlyTextDocumentsOfBubblesAreEligible) {
    PathReferenceIndex references = index();
    references.updateTargets(tree());
    const fs::path internal =
        dir.path() / "pkg" / "bubbles" / "22222222-2222-2222-2222-222222222222";
    struct Case {
        fs::path url;
        bool eligible;
    };
    const Case cases[] = {
        {library / "A" / "notes.MD", true},
        {library / "A" / "notes.markdown", false},
        {library / "A" / "page.vli", true},
        {library / "A" / "sub" / "run.sh", true},
        {library / "A" / ".git" / "x.md", false},
        {library / "A" / "sub" / "node_modules" / "x.md", false},
        {library / "note.md", false},
        {dir.path() / "elsewhere" / "x.md", false},
        {internal / "memory.md", true},
        {internal / "run.sh", true},
        {internal / "origin.json", false},
        {internal / "meta.json", false},
        {internal / "sub" / "meta.json", true},
        {internal / "history" / "x.md", false},
        {internal / "runs" / "x.md", false},
        {internal / "engine-state" / "x.md", false},
        {dir.path() / "pkg" / "bubbles" / "33333333-3333-3333-3333-333333333333" / "memory.md",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.native());
        EXPECT_EQ(references.eligible(c.url), c.eligible);
    }
}

TEST_F(PathReferenceIndexTest, NestedBubblesAreScannedOnceFromTheOutermost) {
    const base::Uuid inner = *base::Uuid::parse("33333333-3333-3333-3333-333333333333");
    writeFile(library / "A" / "In" / "x.md", library.native() + "/B/x.md\n");
    fs::create_directories(library / "A" / "In");
    PathReferenceIndex references = index();
    references.reconcile(indextest::treeOf(
        library, {indextest::bubbleAt(library, {.id = "A",
                                                .children = {indextest::bubbleAt(
                                                    library, {.id = "A/In", .uuid = inner})},
                                                .uuid = kA}),
                  indextest::bubbleAt(library, {.id = "B", .uuid = kB})}));
    const std::vector<fs::path> scopes = references.outerScopes();
    ASSERT_GE(scopes.size(), 2u);
    EXPECT_EQ(scopes[0], library / "A");
    EXPECT_EQ(scopes[1], library / "B");
    EXPECT_EQ(references.scannedFiles, 1);
    EXPECT_EQ(references.snapshot().files.at(library.native() + "/A/In/x.md").owner,
              "33333333-3333-3333-3333-333333333333");
}

TEST_F(PathReferenceIndexTest, AFixupCompletionRereadsOnlyItsWritesAndSavesNothing) {
    writeFile(library / "A" / "a.md", "old\n");
    writeFile(library / "A" / "b.md", "old\n");
    PathReferenceIndex references = index();
    references.reconcile(tree());
    const std::string saved = readFile(references.url());
    writeFile(library / "A" / "a.md", library.native() + "/B/x.md\n");
    writeFile(library / "A" / "b.md", library.native() + "/B/x.md\n");
    references.completed(ReferenceCompletion{
        .isFixup = true,
        .subjects = {kB},
        .effects = {ReferenceCompletion::Wrote{library / "A" / "a.md"},
                    ReferenceCompletion::Removed{library / "A" / "b.md", false}},
    });
    const auto& files = references.snapshot().files;
    EXPECT_EQ(files.at(library.native() + "/A/a.md").references.size(), 1u);
    EXPECT_EQ(files.at(library.native() + "/A/b.md").references.size(), 0u);
    EXPECT_TRUE(references.dirty);
    EXPECT_EQ(readFile(references.url()), saved);
}

TEST_F(PathReferenceIndexTest, FlushWritesOnlyChangesAndKeepsThemAfterAFailure) {
    PathReferenceIndex references = index();
    references.reconcile(tree());
    disk->clear();
    references.flush();
    EXPECT_EQ(disk->count(velto::test::FsCall::renameat2), 0);

    references.setTarget(kKeyB, library.native() + "/C", false);
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::renameat2 ? -ENOSPC : 0;
    });
    EXPECT_THROW(references.flush(), JournalError);
    EXPECT_TRUE(references.dirty);
    disk->setHook({});
    references.flush();
    EXPECT_FALSE(references.dirty);
    EXPECT_EQ(PathReferenceSnapshot::decode(readFile(references.url())).targets.at(kKeyB).path,
              library.native() + "/C");
}

TEST_F(PathReferenceIndexTest, ALinkOnTheWayToTheReferencesFileRefusesLoading) {
    PathReferenceIndex probe = index();
    const fs::path folder = probe.url().parent_path();
    fs::create_directories(folder.parent_path());
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", folder);
    PathReferenceIndex references = index();
    EXPECT_ANY_THROW(references.load());
    EXPECT_FALSE(references.loaded);
}

}  // namespace
}  // namespace velto::core::pathreferenceindex
