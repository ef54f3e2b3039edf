#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::RelativePath;
using velto::test::errorOf;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::readFile;
using velto::test::writeFile;

std::string sha(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

StepContent fileBody(StoredPath path, std::int64_t count, std::string digest) {
    StepContent content;
    content.sha256 = std::move(digest);
    content.file = StepContent::File{std::move(path), count};
    return content;
}

PlanStep step(PlanStep::Kind kind, StoredPath path) {
    PlanStep step;
    step.kind = kind;
    step.path = std::move(path);
    return step;
}

struct StoreCall {
    fs::path url;
    std::int64_t count = 0;
    std::string sha256;
    friend bool operator==(const StoreCall&, const StoreCall&) = default;
};

class ConversionTest : public ::testing::Test, protected test::JournalFixture {
protected:
    ChangeRecord convert(const ChangePlan& plan) {
        auto held = journal->enter();
        return journal->legacyRecord(
            held, plan, [&](const fs::path& url, std::int64_t count, const std::string& sha256) {
                stored.push_back({url, count, sha256});
            });
    }
    // The conversion with the journal's own blob store.
    ChangeRecord convertStoring(const ChangePlan& plan) {
        auto held = journal->enter();
        return journal->legacyRecord(
            held, plan, [&](const fs::path& url, std::int64_t count, const std::string& sha256) {
                journal->storeFileBody(held, url, count, sha256);
            });
    }
    void store(const fs::path& source, std::int64_t count, const std::string& sha256) {
        auto held = journal->enter();
        journal->storeFileBody(held, source, count, sha256);
    }

    fs::path blobs() const { return journalFolder() / "blobs"; }
    std::vector<std::string> blobNames() const {
        std::vector<std::string> names;
        if (!fs::exists(blobs())) return names;
        for (const auto& entry : fs::directory_iterator(blobs()))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    fs::path libraryURL() const { return journal->paths().root.url(); }

    std::vector<StoreCall> stored;
};

// MARK: plan to record

TEST_F(ConversionTest, EveryFieldOfTheRecordComesFromThePlanOrStartsAnew) {
    const auto subject = *base::Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    const auto marker = base::Uuid::random();
    const PlanTime created{std::chrono::microseconds{1'700'000'000'123'456}};
    const TreeManifest tree{{{"", 0, std::nullopt, 0755}, {"a", 3, sha("abc"), 0644}}};
    const storage::FileIdentity generation{1, 2, 3, 4};

    ChangePlan plan(base::Uuid::random(), ChangeKind::rename, "重命名「a」", ChangeInitiator::ai,
                    created, {subject});
    plan.scopes = {dir / "outside"};
    plan.preconditions.push_back(
        PlanPrecondition{subject, StoredPath::bubble(subject, RelativePath("meta.json")),
                         StepIdentity{marker, generation, tree, sha("x")}, sha("y")});
    PlanStep move = step(PlanStep::Kind::move, StoredPath::library(RelativePath("a")));
    move.to = StoredPath::scope(0, RelativePath("b"));
    move.identity = StepIdentity{std::nullopt, generation, std::nullopt, std::nullopt};
    move.permissions = 0640;
    move.manifest = tree;
    move.completeMarker = true;
    plan.steps.push_back(move);
    plan.fixups = {PathFixup{subject, "/old/a", "/new/b/"}};
    plan.libraryMove =
        LibraryMove{base::Uuid::random(), "/from/",     "/to/",         "/s1/", "/s2/",
                    "/settings.json",     std::nullopt, "/locator.json"};
    plan.aiRun = airunfixture::result();
    plan.aiRun->notices = {"改动已记录"};
    plan.legacy = LegacyOrigin{};
    plan.retiresLegacyAdoption = LegacyAdoptionFile{"/old/adoption.json", sha("adoption")};
    plan.noticeOnly = ChangeResolution{ChangeAttentionAction::keep, "只作提示", true, created};

    ChangeRecord expected;
    expected.schema = 1;
    expected.id = plan.id;
    expected.kind = ChangeKind::rename;
    expected.title = "重命名「a」";
    expected.initiator = ChangeInitiator::ai;
    expected.createdAt = created;
    expected.updatedAt = created;
    expected.library.fileRoot = libraryURL().native();
    expected.subjects = {subject};
    const JournalTreeManifest journalTree{tree.entries};
    expected.preconditions = {ChangeRecord::Precondition{
        subject, (layout.internalRoot / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/meta.json").native(),
        JournalIdentity{marker, generation, journalTree, sha("x")}, sha("y")}};
    ChangeStep moved;
    moved.index = 0;
    moved.status = ChangeStep::Status::pending;
    moved.args.op = JournalOperation::Kind::move;
    moved.args.path = (libraryURL() / "a").native();
    moved.args.to = (dir / "outside" / "b").native();
    moved.args.identity = JournalIdentity{std::nullopt, generation, std::nullopt, std::nullopt};
    moved.args.permissions = 0640;
    moved.args.manifest = journalTree;
    moved.args.completeMarker = true;
    expected.steps = {moved};
    expected.status = ChangeRecord::Status::intent;
    expected.cursor = 0;
    expected.fixups = plan.fixups;
    expected.replanned = 0;
    expected.accessRoots = std::vector<std::string>{(dir / "outside").native()};
    expected.legacyAdoptionFile = "/old/adoption.json";
    expected.legacyAdoptionHash = sha("adoption");
    expected.libraryMove = plan.libraryMove;
    expected.aiRun = plan.aiRun;

    const ChangeRecord record = convert(plan);
    EXPECT_EQ(record, expected);
    // What the journal sets later, and what a plan only carries for itself, stays absent.
    EXPECT_FALSE(record.sequence || record.finishedAt || record.rollbackCursor ||
                 record.attention || record.resolution || record.failure || record.relocations ||
                 record.migrationCheckpoint);
    EXPECT_TRUE(stored.empty());
    // The record is one the journal accepts as it stands.
    LegacyRecordCodec::validate(record, LegacyRecordCodec::fileName(record.id));
}

TEST_F(ConversionTest, AnEmptyPlanGivesAnEmptyRecordWithoutAccessRoots) {
    const ChangePlan plan(base::Uuid::random(), ChangeKind::move, "t", ChangeInitiator::user,
                          PlanTime{});
    const ChangeRecord record = convert(plan);
    EXPECT_TRUE(record.steps.empty());
    EXPECT_TRUE(record.preconditions.empty());
    EXPECT_FALSE(record.accessRoots);
    EXPECT_EQ(record.status, ChangeRecord::Status::intent);
}

TEST_F(ConversionTest, EveryBaseResolvesToItsFolder) {
    const auto bubble = *base::Uuid::parse("ABCDEF01-2345-4678-9ABC-DEF012345678");
    struct Case {
        const char* name;
        StoredPath path;
        std::string expected;
    } cases[] = {
        {"library", StoredPath::library(RelativePath("a/b.md")), (libraryURL() / "a/b.md")},
        {"library itself", StoredPath::library(), libraryURL()},
        {"bubble, in lower case", StoredPath::bubble(bubble, RelativePath("skill.md")),
         (dir / "pkg/bubbles/abcdef01-2345-4678-9abc-def012345678/skill.md")},
        {"library storage", StoredPath::libraryStorage(RelativePath("index.json")),
         (dir / "pkg/libraries" / journal->paths().root.storageKey() / "index.json")},
        {"scope", StoredPath::scope(0, RelativePath("x/y")), (dir / "s0/x/y")},
        {"scope itself, as declared", StoredPath::scope(1), "/srv/declared/"},
    };
    ChangePlan plan;
    plan.scopes = {dir / "s0", "/srv/declared/"};
    for (const auto& c : cases)
        plan.steps.push_back(step(PlanStep::Kind::write, c.path));
    const ChangeRecord record = convert(plan);
    ASSERT_EQ(record.steps.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(record.steps[i].args.path, cases[i].expected);
    }
}

TEST_F(ConversionTest, EachKindMapsToItsOperationAndOnlyACreatedFolderEndsWithASlash) {
    using K = PlanStep::Kind;
    using O = JournalOperation::Kind;
    const std::pair<K, O> kinds[] = {
        {K::move, O::move},   {K::mkdir, O::mkdir},       {K::rmdir, O::rmdir},
        {K::write, O::write}, {K::marker, O::marker},     {K::origin, O::origin},
        {K::trash, O::trash}, {K::copyTree, O::copyTree}, {K::removeTree, O::removeTree},
    };
    ChangePlan plan;
    for (const auto& [kind, op] : kinds)
        plan.steps.push_back(step(kind, StoredPath::library(RelativePath("d"))));
    const ChangeRecord record = convert(plan);
    ASSERT_EQ(record.steps.size(), std::size(kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const ChangeStep& converted = record.steps[i];
        SCOPED_TRACE(JournalOperation::rawValue(kinds[i].second));
        EXPECT_EQ(converted.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(converted.args.op, kinds[i].second);
        EXPECT_EQ(converted.status, ChangeStep::Status::pending);
        EXPECT_FALSE(converted.startedAt || converted.doneAt || converted.result);
        EXPECT_FALSE(converted.args.trashURL);
        const std::string path = (libraryURL() / "d").native();
        EXPECT_EQ(converted.args.path, kinds[i].first == K::mkdir ? path + "/" : path);
    }
}

TEST_F(ConversionTest, AScopeIndexOutsideTheScopesIsAnInvalidRecordWherEverItIsUsed) {
    const auto body = [](std::int64_t index) {
        return fileBody(StoredPath::scope(index, RelativePath("f")), 1, sha("x"));
    };
    struct Use {
        const char* where;
        std::function<void(ChangePlan&, std::int64_t)> place;
    } uses[] = {
        {"precondition",
         [](ChangePlan& plan, std::int64_t i) {
             plan.preconditions.push_back({std::nullopt, StoredPath::scope(i), {}, {}});
         }},
        {"path",
         [](ChangePlan& plan, std::int64_t i) {
             plan.steps.push_back(step(PlanStep::Kind::rmdir, StoredPath::scope(i)));
         }},
        {"to",
         [](ChangePlan& plan, std::int64_t i) {
             auto s = step(PlanStep::Kind::move, StoredPath::library(RelativePath("a")));
             s.to = StoredPath::scope(i, RelativePath("b"));
             plan.steps.push_back(s);
         }},
        {"content",
         [&](ChangePlan& plan, std::int64_t i) {
             auto s = step(PlanStep::Kind::write, StoredPath::library(RelativePath("a")));
             s.content = body(i);
             plan.steps.push_back(s);
         }},
        {"previous",
         [&](ChangePlan& plan, std::int64_t i) {
             auto s = step(PlanStep::Kind::write, StoredPath::library(RelativePath("a")));
             s.previous = body(i);
             plan.steps.push_back(s);
         }},
    };
    for (const auto& use : uses) {
        for (std::int64_t index : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{7}}) {
            SCOPED_TRACE(std::string(use.where) + " " + std::to_string(index));
            ChangePlan plan;
            plan.scopes = {dir / "only"};
            // A body stored by an earlier step stays stored when a later one fails.
            auto first = step(PlanStep::Kind::write, StoredPath::library(RelativePath("first")));
            first.content = fileBody(StoredPath::library(RelativePath("src")), 2, sha("ab"));
            plan.steps.push_back(first);
            use.place(plan, index);
            stored.clear();
            const auto error = errorOf<JournalError>([&] { convert(plan); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
            const auto expectedCalls = std::string_view(use.where) == "precondition" ? 0u : 1u;
            EXPECT_EQ(stored.size(), expectedCalls);
        }
        // Index 0 of a one-scope plan is the scope.
        ChangePlan plan;
        plan.scopes = {dir / "only"};
        use.place(plan, 0);
        EXPECT_NO_THROW(convert(plan)) << use.where;
    }
}

TEST_F(ConversionTest, AccessRootsKeepTheScopesInOrderLessBodySourcesAndTheInternalRoot) {
    ChangePlan plan;
    const fs::path internal = layout.internalRoot;
    plan.scopes = {
        "/srv/bodies-only",             // 0: only file bodies
        "/srv/bodies-and-destination",  // 1: a body and a step's destination
        internal,                       // 2: the package's internal root, used by a step
        "/srv/unused",                  // 3: declared, used by nothing
        internal.native() + "/./",      // 4: the internal root spelled otherwise
        "/srv/precondition/",           // 5: a precondition's, trailing "/" kept
    };
    plan.preconditions.push_back({std::nullopt, StoredPath::scope(5, RelativePath("p")), {}, {}});
    auto write = step(PlanStep::Kind::write, StoredPath::scope(2, RelativePath("w")));
    write.content = fileBody(StoredPath::scope(0, RelativePath("b")), 1, sha("b"));
    write.previous = fileBody(StoredPath::scope(1, RelativePath("p")), 1, sha("p"));
    plan.steps.push_back(write);
    auto move = step(PlanStep::Kind::move, StoredPath::library(RelativePath("m")));
    move.to = StoredPath::scope(1, RelativePath("m"));
    plan.steps.push_back(move);
    plan.steps.push_back(step(PlanStep::Kind::rmdir, StoredPath::scope(4, RelativePath("r"))));

    EXPECT_EQ(convert(plan).accessRoots,
              (std::vector<std::string>{"/srv/bodies-and-destination", "/srv/unused",
                                        "/srv/precondition/"}));

    // Only body sources and the internal root: no access roots at all.
    ChangePlan bodies;
    bodies.scopes = {"/srv/bodies-only", internal};
    auto only = step(PlanStep::Kind::write, StoredPath::scope(1, RelativePath("w")));
    only.content = fileBody(StoredPath::scope(0, RelativePath("b")), 1, sha("b"));
    bodies.steps.push_back(only);
    EXPECT_FALSE(convert(bodies).accessRoots);
}

TEST_F(ConversionTest, AnInternalRootSpelledWithPrivateIsNoAccessRoot) {
    const std::string internal = layout.internalRoot.native();
    if (!internal.starts_with("/tmp/") && !internal.starts_with("/var/")) {
        GTEST_SKIP() << "the package lies outside /tmp and /var";
    }
    ChangePlan plan;
    plan.scopes = {"/private" + internal};
    plan.steps.push_back(step(PlanStep::Kind::rmdir, StoredPath::scope(0, RelativePath("r"))));
    EXPECT_FALSE(convert(plan).accessRoots);
}

TEST_F(ConversionTest, FileBodiesAreStoredInStepOrderContentBeforePreviousAndNamedByDigest) {
    ChangePlan plan;
    plan.scopes = {dir / "bodies"};
    auto first = step(PlanStep::Kind::write, StoredPath::library(RelativePath("one")));
    first.content = fileBody(StoredPath::scope(0, RelativePath("new")), 70000, sha("new"));
    first.previous = fileBody(StoredPath::library(RelativePath("old")), 3, sha("old"));
    auto second = step(PlanStep::Kind::origin, StoredPath::library(RelativePath("two")));
    second.content = fileBody(StoredPath::libraryStorage(RelativePath("s")), 0, sha(""));
    plan.steps = {first, second};

    const ChangeRecord record = convert(plan);
    EXPECT_EQ(stored,
              (std::vector<StoreCall>{
                  {dir / "bodies/new", 70000, sha("new")},
                  {libraryURL() / "old", 3, sha("old")},
                  {journal->paths().store.layout().libraryStorage(journal->paths().root) / "s", 0,
                   sha("")},
              }));
    EXPECT_EQ(record.steps[0].args.content, (JournalContent{sha("new"), std::nullopt, sha("new")}));
    EXPECT_EQ(record.steps[0].args.previous,
              (JournalContent{sha("old"), std::nullopt, std::nullopt}));
    EXPECT_EQ(record.steps[1].args.content, (JournalContent{sha(""), std::nullopt, sha("")}));
}

TEST_F(ConversionTest, ContentsWithoutAFileBodyAreCopiedAndAPreviousKeepsOnlyItsDigest) {
    const std::vector<std::uint8_t> large(70000, 'x');
    const std::string largeDigest = sha(std::string(70000, 'x'));
    ChangePlan plan;
    auto write = step(PlanStep::Kind::write, StoredPath::library(RelativePath("big")));
    write.content = StepContent::inlineBytes(large);
    write.previous = StepContent::inlineBytes({'o', 'l', 'd'});
    auto marker = step(PlanStep::Kind::marker, StoredPath::library(RelativePath("m")));
    marker.content = StepContent{sha("blob"), std::nullopt, sha("blob"), std::nullopt};
    marker.previous = StepContent::digest(sha("was"));
    plan.steps = {write, marker};

    const ChangeRecord record = convert(plan);
    // Inline bytes stay inline whatever their size: the journal moves large ones when it saves.
    EXPECT_EQ(record.steps[0].args.content, (JournalContent{largeDigest, large, std::nullopt}));
    EXPECT_EQ(record.steps[0].args.previous,
              (JournalContent{sha("old"), std::nullopt, std::nullopt}));
    EXPECT_EQ(record.steps[1].args.content,
              (JournalContent{sha("blob"), std::nullopt, sha("blob")}));
    EXPECT_EQ(record.steps[1].args.previous,
              (JournalContent{sha("was"), std::nullopt, std::nullopt}));
    EXPECT_TRUE(stored.empty());
}

TEST_F(ConversionTest, AMalformedFileBodyIsRefusedBeforeAnythingIsStored) {
    const StoredPath source = StoredPath::library(RelativePath("src"));
    auto malformed = [&](auto change) {
        StepContent content = fileBody(source, 4, sha("body"));
        change(content);
        return content;
    };
    struct Case {
        const char* name;
        StepContent content;
    } cases[] = {
        {"inline bytes too",
         malformed([](StepContent& c) { c.bytes = std::vector<std::uint8_t>{'b'}; })},
        {"blob key too", malformed([](StepContent& c) { c.blob = c.sha256; })},
        {"negative count", malformed([](StepContent& c) { c.file->count = -1; })},
        {"upper-case digest", malformed([](StepContent& c) {
             for (auto& ch : c.sha256)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         })},
        {"63 characters", malformed([](StepContent& c) { c.sha256.pop_back(); })},
        {"not hexadecimal", malformed([](StepContent& c) { c.sha256[0] = 'g'; })},
    };
    for (const bool asPrevious : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (asPrevious ? " (previous)" : ""));
            ChangePlan plan;
            auto write = step(PlanStep::Kind::write, StoredPath::library(RelativePath("w")));
            (asPrevious ? write.previous : write.content) = c.content;
            plan.steps.push_back(write);
            stored.clear();
            const auto error = errorOf<JournalError>([&] { convert(plan); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
            EXPECT_TRUE(stored.empty());
        }
    }
}

TEST_F(ConversionTest, AFailingStoreFailsTheConversionWithItsOwnError) {
    ChangePlan plan;
    auto write = step(PlanStep::Kind::write, StoredPath::library(RelativePath("w")));
    write.content = fileBody(StoredPath::library(RelativePath("src")), 1, sha("s"));
    plan.steps.push_back(write);
    const auto failure = JournalError::io("/somewhere", ENOSPC);
    auto held = journal->enter();
    const auto error = errorOf<JournalError>([&] {
        journal->legacyRecord(
            held, plan, [&](const fs::path&, std::int64_t, const std::string&) { throw failure; });
    });
    EXPECT_EQ(error, failure);
}

TEST_F(ConversionTest, TwoStepsWithOneBodyCopyItOnceIntoTheBlobFolder) {
    const std::string body = "shared body";
    writeFile(library / "source.txt", body);
    ChangePlan plan;
    for (const char* name : {"a", "b"}) {
        auto write = step(PlanStep::Kind::write, StoredPath::library(RelativePath(name)));
        write.content = fileBody(StoredPath::library(RelativePath("source.txt")),
                                 static_cast<std::int64_t>(body.size()), sha(body));
        plan.steps.push_back(write);
    }
    disk->clear();
    const ChangeRecord record = convertStoring(plan);
    EXPECT_EQ(record.steps[1].args.content->blob, sha(body));
    EXPECT_EQ(blobNames(), std::vector<std::string>{sha(body)});
    EXPECT_EQ(readFile(blobs() / sha(body)), body);
    // The staging file of a body is renamed onto its blob once.
    int published = 0;
    for (const auto& call : disk->calls()) {
        if (call.starts_with("renameat2 ") && call.ends_with(".tmp") &&
            !call.starts_with("renameat2 .velto-"))
            ++published;
    }
    EXPECT_EQ(published, 1);
}

// MARK: file body to blob

TEST_F(ConversionTest, AGrownSourceIsStoredByItsFirstCountBytes) {
    const fs::path source = dir / "grown.txt";
    writeFile(source, "hello, and more written since");
    store(source, 5, sha("hello"));
    EXPECT_EQ(blobNames(), std::vector<std::string>{sha("hello")});
    EXPECT_EQ(readFile(blobs() / sha("hello")), "hello");
    EXPECT_EQ(fs::status(blobs() / sha("hello")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(source), "hello, and more written since");

    // A source of exactly the count, and an empty body.
    writeFile(dir / "exact.txt", "exact");
    store(dir / "exact.txt", 5, sha("exact"));
    store(dir / "exact.txt", 0, sha(""));
    EXPECT_EQ(readFile(blobs() / sha("exact")), "exact");
    EXPECT_EQ(readFile(blobs() / sha("")), "");
    EXPECT_EQ(blobNames().size(), 3u);
}

TEST_F(ConversionTest, AMatchingBlobIsKeptWithoutLookingAtTheSource) {
    fs::create_directories(blobs());
    writeFile(blobs() / sha("kept"), "kept");
    store(dir / "never-made", 4, sha("kept"));
    EXPECT_EQ(readFile(blobs() / sha("kept")), "kept");
    EXPECT_EQ(blobNames(), std::vector<std::string>{sha("kept")});
}

TEST_F(ConversionTest, ABlobWithOtherContentOrOfAnotherKindIsRefusedAndStays) {
    writeFile(dir / "source", "right");
    fs::create_directories(blobs());
    const fs::path blob = blobs() / sha("right");
    struct Case {
        const char* name;
        std::function<void()> make;
        JournalError::Kind kind;
    } cases[] = {
        {"other bytes", [&] { writeFile(blob, "wrong"); }, JournalError::Kind::invalidRecord},
        {"a folder", [&] { fs::create_directory(blob); }, JournalError::Kind::invalidRecord},
        // The blob's locator refuses a link at any point of its path.
        {"a link to the right bytes", [&] { fs::create_symlink(dir / "source", blob); },
         JournalError::Kind::unsafePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(blob);
        c.make();
        const auto error = errorOf<JournalError>([&] { store(dir / "source", 5, sha("right")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_TRUE(fs::exists(fs::symlink_status(blob)));
        EXPECT_EQ(blobNames(), std::vector<std::string>{sha("right")});
    }
    EXPECT_TRUE(fs::is_symlink(blob));
    EXPECT_EQ(readFile(dir / "source"), "right");
}

TEST_F(ConversionTest, AMalformedDigestIsAnInvalidRecordBeforeTheSourceIsOpened) {
    writeFile(dir / "source", "s");
    disk->clear();
    for (std::string digest : {std::string(63, 'a'), std::string(64, 'A'), std::string("../x")}) {
        const auto error = errorOf<JournalError>([&] { store(dir / "source", 1, digest); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    }
    for (const auto& call : disk->calls())
        EXPECT_EQ(call.find("source"), std::string::npos) << call;
}

TEST_F(ConversionTest, ASourceThatIsShortOrHashesOtherwiseIsAConflictAndLeavesNothing) {
    writeFile(dir / "short", "shor");
    EXPECT_EQ(errorOf<JournalError>([&] { store(dir / "short", 5, sha("short")); }),
              JournalError::conflict(dir / "short"));
    writeFile(dir / "changed", "chAnged and more");
    EXPECT_EQ(errorOf<JournalError>([&] { store(dir / "changed", 7, sha("changed")); }),
              JournalError::conflict(dir / "changed"));
    EXPECT_EQ(blobNames(), std::vector<std::string>{});
}

TEST_F(ConversionTest, ASourceThatIsNoRegularFileIsRefusedWithoutBlocking) {
    writeFile(dir / "real/file", "body");
    fs::create_symlink(dir / "real/file", dir / "file-link");
    fs::create_symlink(dir / "real", dir / "folder-link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path source;
        JournalError::Kind kind;
    } cases[] = {
        {"missing", dir / "missing", JournalError::Kind::conflict},
        {"missing folder", dir / "nowhere/file", JournalError::Kind::conflict},
        {"a link", dir / "file-link", JournalError::Kind::conflict},
        {"a FIFO", dir / "fifo", JournalError::Kind::conflict},
        {"a folder", dir / "real", JournalError::Kind::conflict},
        {"a link above it", dir / "folder-link/file", JournalError::Kind::unsafePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = errorOf<JournalError>([&] { store(c.source, 4, sha("body")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        if (c.kind == JournalError::Kind::conflict) {
            EXPECT_EQ(error->url(), c.source);
        }
        EXPECT_EQ(blobNames(), std::vector<std::string>{});
    }
    store(dir / "real/file", 4, sha("body"));
    EXPECT_EQ(blobNames(), std::vector<std::string>{sha("body")});
}

TEST_F(ConversionTest, TheSourceThatWasCheckedIsTheOneCopied) {
    writeFile(dir / "swapped-source", "body and more");
    writeFile(dir / "intruder", "EVIL and more");
    // Right after the source is opened, another file takes its name.
    auto opened = std::make_shared<bool>(false);
    auto swapped = std::make_shared<bool>(false);
    disk->setHook([=, this](const FsCallInfo& info) -> long {
        if (*opened && !*swapped) {
            *swapped = true;
            fs::rename(dir / "intruder", dir / "swapped-source");
        }
        if ((info.call == FsCall::openat2 || info.call == FsCall::openat) &&
            std::string_view(info.path).ends_with("swapped-source")) {
            *opened = true;
        }
        return 0;
    });
    store(dir / "swapped-source", 4, sha("body"));
    disk->setHook({});
    EXPECT_TRUE(*swapped);
    EXPECT_EQ(readFile(blobs() / sha("body")), "body");
    EXPECT_EQ(blobNames(), std::vector<std::string>{sha("body")});
}

TEST_F(ConversionTest, AFailedTruncationNamesTheStagingFileAndRemovesIt) {
    writeFile(dir / "grown", "body and more");
    disk->setHook(
        [](const FsCallInfo& info) -> long { return info.call == FsCall::ftruncate ? -EIO : 0; });
    const auto error = errorOf<JournalError>([&] { store(dir / "grown", 4, sha("body")); });
    disk->setHook({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_EQ(error->errorNumber(), EIO);
    EXPECT_EQ(error->url().parent_path(), blobs());
    EXPECT_EQ(error->url().extension(), ".tmp");
    EXPECT_EQ(error->url().stem().string(),
              base::Uuid::parse(error->url().stem().string())->uuidString());
    EXPECT_EQ(blobNames(), std::vector<std::string>{});
}

TEST_F(ConversionTest, AFailedRemovalOfTheStagingFileIsWhatIsReported) {
    writeFile(dir / "changed", "Body");
    fs::create_directories(blobs());
    disk->setHook([](const FsCallInfo& info) -> long {
        return info.call == FsCall::unlinkat && std::string_view(info.path).ends_with(".tmp") &&
                       !std::string_view(info.path).starts_with(".velto-")
                   ? -EACCES
                   : 0;
    });
    const auto error =
        errorOf<storage::StorageError>([&] { store(dir / "changed", 4, sha("body")); });
    disk->setHook({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), storage::StorageError::Kind::io);
    EXPECT_EQ(error->errorNumber(), EACCES);
}

// Every call of the copy failing in turn: whatever failed, no staging file stays, and the
// blob is either absent or complete.
TEST_F(ConversionTest, NoStagingFileSurvivesAFailureAtAnyCallOfTheCopy) {
    const std::string body = "the planned body";
    writeFile(dir / "source", body + " grown since");
    const std::int64_t count = static_cast<std::int64_t>(body.size());
    fs::create_directories(blobs());
    const FsCall calls[] = {FsCall::openat2,   FsCall::openat,    FsCall::read,
                            FsCall::write,     FsCall::fsync,     FsCall::fdatasync,
                            FsCall::renameat2, FsCall::ftruncate, FsCall::copyFileRange,
                            FsCall::ficlone,   FsCall::fchmod,    FsCall::futimens,
                            FsCall::close};
    for (const FsCall call : calls) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(velto::test::fsCallName(call)) + " #" + std::to_string(nth));
            ASSERT_LT(nth, 200);
            fs::remove_all(blobs() / sha(body));
            auto seen = std::make_shared<int>(0);
            disk->setHook([=](const FsCallInfo& info) -> long {
                return info.call == call && ++*seen == nth ? -EIO : 0;
            });
            bool failed = false;
            try {
                store(dir / "source", count, sha(body));
            } catch (const std::exception&) {
                failed = true;
            }
            disk->setHook({});
            for (const auto& name : blobNames()) {
                EXPECT_EQ(name, sha(body));
                EXPECT_EQ(readFile(blobs() / name), body);
            }
            if (!failed) {
                EXPECT_EQ(blobNames(), std::vector<std::string>{sha(body)});
                break;
            }
        }
    }
}

// MARK: bodies of a composed plan

// The bodies a plan lists become blobs named by their digests, checked against what was
// planned: a source changed since planning is refused and leaves no blob.
TEST_F(ConversionTest, APlansFileBodiesAreStoredAsBlobsOfTheirDigests) {
    const std::string large(JournalPlan::kInlineLimit + 1, 'L');
    writeFile(library / "a.txt", "transferred");
    writeFile(dir / "src" / "large.bin", large);
    writeFile(dir / "src" / "small.txt", "small");
    auto composing = [&] {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.library.fileRoot = libraryURL().native();
        return JournalPlan(std::move(record),
                           StoreFiles::open(layout, storage::StorageEnvironment::system(disk)));
    };
    JournalPlan plan = composing();
    plan.transfer(library / "a.txt", library / "moved" / "a.txt", true);
    plan.copy(dir / "src", library / "copied");
    ASSERT_EQ(plan.fileBodies().size(), 2u);
    {
        auto held = journal->enter();
        journal->storePlanBodies(held, plan);
    }
    std::vector<std::string> expected{sha("transferred"), sha(large)};
    std::ranges::sort(expected);
    EXPECT_EQ(blobNames(), expected);
    EXPECT_EQ(readFile(blobs() / sha("transferred")), "transferred");
    EXPECT_EQ(readFile(blobs() / sha(large)), large);

    JournalPlan changed = composing();
    writeFile(library / "b.txt", "planned");
    changed.transfer(library / "b.txt", library / "moved" / "b.txt", true);
    writeFile(library / "b.txt", "altered");
    EXPECT_EQ(errorOf<JournalError>([&] {
                  auto held = journal->enter();
                  journal->storePlanBodies(held, changed);
              }),
              JournalError::conflict(library / "b.txt"));
    EXPECT_EQ(blobNames(), expected);
}

}  // namespace
}  // namespace velto::core
