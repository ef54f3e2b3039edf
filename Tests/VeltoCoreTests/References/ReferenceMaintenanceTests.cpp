#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/References/ReferenceMaintenance.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"

namespace velto::core::referencemaintenance {
namespace {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;
using velto::test::readFile;
using velto::test::writeFile;

const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");
const base::Uuid kB = *base::Uuid::parse("22222222-2222-2222-2222-222222222222");
const std::string kKeyA = "11111111-1111-1111-1111-111111111111";
const std::string kKeyB = "22222222-2222-2222-2222-222222222222";

Candidate candidate(const std::string& path, Candidate::Status status) {
    Candidate made;
    made.path = path;
    made.status = status;
    return made;
}

PathFixupTicket::Pair pair(const std::string& uuid, const std::string& from,
                           const std::string& to) {
    return {uuid, from, to, {from}, {to}, {}};
}

class ReferenceMaintenanceTest : public ::testing::Test {
public:
    ReferenceMaintenanceTest() {
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", dir.path().c_str(), 1);
        fs::create_directories(library / "A");
        fs::create_directories(library / "B");
        fs::create_directories(dir.path() / "pkg" / "bubbles");
        references.emplace(
            storage::LibraryRoot::open(disk, library),
            StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
            LibraryGate::create());
    }
    ~ReferenceMaintenanceTest() override {
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    ReferenceMaintenance maintenance() {
        return ReferenceMaintenance(
            *references, fixups, [this] { return PathFixupTicket::list(fixups, *disk); },
            [this](const PathFixupTicket& ticket, const fs::path& to) {
                if (failWrites) throw JournalError::io(to, 28);
                ticket.write(to, environment);
            },
            [this] { ++queued; });
    }

    LibraryTree tree(const std::string& a = "A", const std::string& b = "B") const {
        std::vector<Bubble> roots{indextest::bubbleAt(library, {.id = a, .uuid = kA})};
        if (!b.empty()) roots.push_back(indextest::bubbleAt(library, {.id = b, .uuid = kB}));
        return indextest::treeOf(library, std::move(roots));
    }

    fs::path ticketFile(const std::string& name) const { return fixups / (name + ".json"); }

    void file(const PathFixupTicket& ticket) const {
        ticket.write(ticketFile(ticket.recordID), environment);
    }

    static PathFixupTicket ticket(const std::string& id, const std::string& status,
                                  std::vector<PathFixupTicket::Pair> pairs,
                                  std::optional<std::vector<Candidate>> candidates = std::nullopt,
                                  const std::string& createdAt = "2026-01-01T10:00:00Z") {
        PathFixupTicket made;
        made.recordID = id;
        made.createdAt = createdAt;
        made.status = status;
        made.pairs = std::move(pairs);
        made.candidates = std::move(candidates);
        return made;
    }

    // The tickets of the folder, by file name.
    std::map<std::string, PathFixupTicket> tickets() const {
        std::map<std::string, PathFixupTicket> found;
        for (const fs::path& url : PathFixupTicket::list(fixups, *disk))
            found.emplace(url.filename().string(), PathFixupTicket::read(url, *disk));
        return found;
    }

    std::string path(const std::string& relative) const { return library.native() + relative; }

    velto::test::TempDir dir;
    fs::path library = dir.path() / "Library";
    fs::path fixups = dir.path() / "journal" / "fixups";
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk =
        std::make_shared<velto::test::FaultInjectingFileSystem>();
    storage::StorageEnvironment environment = storage::StorageEnvironment::system(disk);
    std::optional<PathReferenceIndex> references;
    std::optional<std::string> savedHome;
    bool failWrites = false;
    int queued = 0;
};

// MARK: routine upkeep

TEST_F(ReferenceMaintenanceTest, UpkeepOfADeletedLibraryFailsWithoutTouchingTheIndex) {
    fs::remove_all(library);
    const ReferenceMaintenanceOutcome outcome = maintenance().maintain(tree(), false);
    ASSERT_FALSE(outcome.isDone());
    try {
        std::rethrow_exception(outcome.error());
    } catch (const LibraryError& error) {
        EXPECT_EQ(error.kind(), LibraryError::Kind::rootNotFound);
    }
    EXPECT_FALSE(references->lastError());
    EXPECT_FALSE(references->loaded);
}

TEST_F(ReferenceMaintenanceTest, UpkeepOfAnUnbuiltIndexRebuildsItEvenWhenNotFull) {
    writeFile(library / "A" / "notes.md", "see " + path("/B/data.csv") + "\n");
    const ReferenceMaintenanceOutcome outcome = maintenance().maintain(tree(), false);
    EXPECT_TRUE(outcome.isDone());
    EXPECT_TRUE(references->built);
    EXPECT_EQ(references->reverse().at(kKeyB), std::set<std::string>{path("/A/notes.md")});
    EXPECT_TRUE(fs::exists(references->url()));
    EXPECT_EQ(queued, 0);
}

TEST_F(ReferenceMaintenanceTest, ABubbleMovedByHandGivesOneRelocationTicket) {
    maintenance().maintain(tree(), true);
    fs::rename(library / "A", library / "C");

    EXPECT_TRUE(maintenance().maintain(tree("C"), false).isDone());
    const auto written = tickets();
    ASSERT_EQ(written.size(), 1u);
    const PathFixupTicket& ticket = written.begin()->second;
    EXPECT_EQ(written.begin()->first, ticket.recordID + ".json");
    EXPECT_TRUE(std::regex_match(ticket.recordID,
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{12}")));
    EXPECT_TRUE(
        std::regex_match(ticket.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(ticket.status, "pending");
    ASSERT_EQ(ticket.pairs.size(), 1u);
    const PathFixupTicket::Pair& moved = ticket.pairs[0];
    EXPECT_EQ(moved.uuid, kKeyA);
    EXPECT_EQ(moved.oldPath, path("/A"));
    EXPECT_EQ(moved.newPath, path("/C"));
    EXPECT_EQ(moved.oldAbsolute, std::vector<std::string>{path("/A")});
    EXPECT_EQ(moved.newAbsolute, std::vector<std::string>{path("/C")});
    EXPECT_TRUE(moved.scopes.empty());
    EXPECT_FALSE(ticket.candidates);
    EXPECT_FALSE(ticket.incremental);
    EXPECT_EQ(queued, 1);
    // The target follows the folder, so the next upkeep has nothing more to say.
    EXPECT_EQ(references->snapshot().targets.at(kKeyA).path, path("/C"));
    EXPECT_TRUE(maintenance().maintain(tree("C"), false).isDone());
    EXPECT_EQ(tickets().size(), 1u);
}

// MARK: file events

TEST_F(ReferenceMaintenanceTest, ARulesFileEventRereadsTheRulesAndReopensSettledCandidates) {
    writeFile(library / "A" / "notes.md", "var $DATA/data.csv\n");
    maintenance().maintain(tree(), true);
    ASSERT_FALSE(references->snapshot().files.at(path("/A/notes.md")).unresolved.empty());

    using S = Candidate::Status;
    PathFixupTicket unresolved = ticket(
        "U", "unresolved", {pair(kKeyB, "/x", "/y")},
        std::vector<Candidate>{candidate("/d/1.md", S::unresolved), candidate("/d/2.md", S::failed),
                               candidate("/d/3.md", S::skipped), candidate("/d/4.md", S::fixed)});
    unresolved.finishedAt = "2026-01-01T10:05:00Z";
    PathFixupTicket residual = ticket(
        "R", "residual", {pair(kKeyB, "/x", "/y")},
        std::vector<Candidate>{candidate("/d/5.md", S::fixed), candidate("/d/6.md", S::skipped)});
    residual.finishedAt = "2026-01-01T10:05:00Z";
    residual.verificationPass = 1;
    residual.verifiedAt = "2026-01-01T10:06:00Z";
    residual.residuals = std::vector<PathDiagnostic>{{"/d/6.md", 1, "/x", "旧路径"}};
    residual.incremental = true;
    const PathFixupTicket done =
        ticket("D", "done", {pair(kKeyB, "/x", "/y")},
               std::vector<Candidate>{candidate("/d/7.md", S::unresolved)});
    for (const PathFixupTicket& each : {unresolved, residual, done})
        file(each);

    writeFile(references->rulesURL(), "{\"$DATA\" : \"" + path("/B") + "\"}");
    maintenance().referenceEvents({LibraryFileEvent(references->rulesURL(), false, false, true)},
                                  tree());

    EXPECT_FALSE(references->lastError());
    EXPECT_EQ(references->snapshot().variables.at("$DATA"), path("/B"));
    EXPECT_EQ(references->reverse().at(kKeyB), std::set<std::string>{path("/A/notes.md")});

    const auto written = tickets();
    const PathFixupTicket& reopened = written.at("U.json");
    EXPECT_EQ(reopened.status, "pending");
    EXPECT_FALSE(reopened.finishedAt);
    std::vector<S> statuses;
    for (const Candidate& each : *reopened.candidates)
        statuses.push_back(each.status);
    EXPECT_EQ(statuses, (std::vector<S>{S::pending, S::pending, S::pending, S::fixed}));

    const PathFixupTicket& verified = written.at("R.json");
    EXPECT_EQ(verified.status, "pending");
    EXPECT_EQ(verified.candidates->at(0).status, S::fixed);
    EXPECT_EQ(verified.candidates->at(1).status, S::pending);
    EXPECT_FALSE(verified.finishedAt);
    EXPECT_FALSE(verified.verificationPass);
    EXPECT_FALSE(verified.verifiedAt);
    EXPECT_FALSE(verified.residuals);
    EXPECT_TRUE(verified.isIncremental());

    EXPECT_EQ(written.at("D.json").encoded(), done.encoded());
    EXPECT_EQ(queued, 2);
}

TEST_F(ReferenceMaintenanceTest, ADocumentEventReopensOnlyItsOwnCandidates) {
    writeFile(library / "A" / "notes.md", "plain\n");
    maintenance().maintain(tree(), true);
    using S = Candidate::Status;
    file(ticket("U", "unresolved", {pair(kKeyB, "/x", "/y")},
                std::vector<Candidate>{candidate(path("/A/notes.md"), S::unresolved),
                                       candidate(path("/A/other.md"), S::unresolved)}));

    maintenance().referenceEvents(
        {LibraryFileEvent(library / "A" / "notes.md", false, false, false)}, tree());
    const PathFixupTicket reopened = tickets().at("U.json");
    EXPECT_EQ(reopened.status, "pending");
    EXPECT_EQ(reopened.candidates->at(0).status, S::pending);
    EXPECT_EQ(reopened.candidates->at(1).status, S::unresolved);
    EXPECT_EQ(queued, 1);
}

TEST_F(ReferenceMaintenanceTest, ADamagedTicketStopsNeitherSeedingNorRetrying) {
    using S = Candidate::Status;
    writeFile(ticketFile("damaged"), "[]");
    file(ticket("moved", "pending", {pair(kKeyB, path("/Old/B"), path("/B"))}));
    PathFixupTicket settled = ticket("settled", "unresolved", {pair(kKeyB, "/x", "/y")},
                                     std::vector<Candidate>{candidate("/d/1.md", S::unresolved)});
    file(settled);

    // The first build is seeded from the tickets.
    EXPECT_TRUE(maintenance().maintain(tree(), false).isDone());
    EXPECT_EQ(references->snapshot().targets.at(kKeyB).aliases,
              (std::vector<std::string>{path("/Old/B"), "/x"}));
    EXPECT_EQ(readFile(fixups / "damaged.json.corrupt"), "[]");
    ASSERT_TRUE(references->lastError());
    EXPECT_NE(references->lastError()->find("damaged.json.corrupt"), std::string::npos);

    // And the settled candidates are reopened past another one.
    writeFile(ticketFile("damaged"), "{}");
    writeFile(references->rulesURL(), "{}");
    maintenance().referenceEvents({LibraryFileEvent(references->rulesURL(), false, false, true)},
                                  tree());
    EXPECT_EQ(tickets().at("settled.json").status, "pending");
    // The earlier damaged copy keeps its name; this one is set aside under a name of its own.
    EXPECT_EQ(std::ranges::count_if(fs::directory_iterator(fixups),
                                    [](const fs::directory_entry& entry) {
                                        return entry.path().extension() == ".corrupt";
                                    }),
              2);
    EXPECT_EQ(queued, 1);
}

// MARK: alias writes

class AliasWritesTest : public ReferenceMaintenanceTest {
public:
    AliasWritesTest() {
        writeFile(library / "A" / "notes.md", "see " + path("/B/data.csv") + "\n");
        writeFile(library / "A" / "more.md", "and " + path("/B/data.csv") + "\n");
        maintenance().maintain(tree(), true);
        // B moved on; the notes were written with its former path since.
        references->setTarget(kKeyB, path("/C"), true);
        references->rebuildLookup();
        references->aliasWrites[path("/A/notes.md")] = {kKeyB};
    }
};

TEST_F(AliasWritesTest, WritesOneAliasTicketAndEmptiesTheWrites) {
    maintenance().queueAliasWrites();
    EXPECT_TRUE(references->aliasWrites.empty());
    const auto written = tickets();
    ASSERT_EQ(written.size(), 1u);
    const PathFixupTicket& ticket = written.begin()->second;
    EXPECT_EQ(ticket.status, "pending");
    EXPECT_TRUE(ticket.isIncremental());
    ASSERT_EQ(ticket.pairs.size(), 1u);
    EXPECT_EQ(ticket.pairs[0].uuid, kKeyB);
    EXPECT_EQ(ticket.pairs[0].oldPath, path("/B"));
    EXPECT_EQ(ticket.pairs[0].newPath, path("/C"));
    EXPECT_EQ(ticket.pairs[0].oldAbsolute, std::vector<std::string>{path("/B")});
    EXPECT_EQ(ticket.pairs[0].newAbsolute, std::vector<std::string>{path("/C")});
    Candidate expected = candidate(path("/A/notes.md"), Candidate::Status::pending);
    expected.owner = kKeyA;
    expected.sourceBase = path("/A");
    EXPECT_EQ(ticket.candidates, std::vector<Candidate>{expected});
    EXPECT_EQ(queued, 1);
}

TEST_F(AliasWritesTest, WritesCoveredElsewhereOrWithoutTargetGiveNoTicket) {
    using S = Candidate::Status;
    struct Case {
        const char* name;
        std::function<void(AliasWritesTest&)> arrange;
        bool ticketWritten;
    };
    const std::vector<Case> cases{
        {"the document is a pending candidate already",
         [](AliasWritesTest& t) {
             t.file(ticket("P", "done", {pair(kKeyA, "/x", "/y")},
                           std::vector<Candidate>{candidate(t.path("/A/notes.md"), S::pending)}));
         },
         false},
        {"a pending change ticket moves every key",
         [](AliasWritesTest& t) { t.file(ticket("P", "pending", {pair(kKeyB, "/x", "/y")})); },
         false},
        {"only a pending alias ticket names the key",
         [](AliasWritesTest& t) {
             PathFixupTicket alias =
                 ticket("P", "pending", {pair(kKeyB, "/x", "/y")},
                        std::vector<Candidate>{candidate(t.path("/A/more.md"), S::pending)});
             alias.incremental = true;
             t.file(alias);
         },
         true},
        {"the target is not present",
         [](AliasWritesTest& t) { t.references->setTarget(kKeyB, t.path("/C"), false); }, false},
        {"the index no longer holds the document",
         [](AliasWritesTest& t) { t.references->replaceFile(std::nullopt, t.path("/A/notes.md")); },
         false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(fixups);
        references->aliasWrites = {{path("/A/notes.md"), {kKeyB}}};
        queued = 0;
        each.arrange(*this);
        const std::size_t before = tickets().size();

        maintenance().queueAliasWrites();
        EXPECT_TRUE(references->aliasWrites.empty());
        EXPECT_EQ(tickets().size(), before + (each.ticketWritten ? 1 : 0));
        EXPECT_EQ(queued, each.ticketWritten ? 1 : 0);
        references->setTarget(kKeyB, path("/C"), true);
        references->rebuildLookup();
        references->readFile(library / "A" / "notes.md", true, std::nullopt);
    }
}

TEST_F(AliasWritesTest, ADamagedTicketIsSetAsideAndTheWritesStillQueued) {
    writeFile(ticketFile("damaged"), "{ not json");
    maintenance().queueAliasWrites();
    EXPECT_TRUE(references->aliasWrites.empty());
    EXPECT_FALSE(fs::exists(ticketFile("damaged")));
    EXPECT_EQ(readFile(fixups / "damaged.json.corrupt"), "{ not json");
    ASSERT_TRUE(references->lastError());
    EXPECT_NE(references->lastError()->find("damaged.json.corrupt"), std::string::npos);
    EXPECT_EQ(tickets().size(), 1u);
    EXPECT_EQ(queued, 1);
}

TEST_F(AliasWritesTest, ALinkedTicketOrAFailedWriteKeepsTheWrites) {
    fs::create_directories(fixups);
    writeFile(dir.path() / "elsewhere.json", "{}");
    fs::create_symlink(dir.path() / "elsewhere.json", ticketFile("linked"));
    EXPECT_THROW(maintenance().queueAliasWrites(), JournalError);
    EXPECT_EQ(references->aliasWrites.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(ticketFile("linked")));

    fs::remove(ticketFile("linked"));
    failWrites = true;
    EXPECT_THROW(maintenance().queueAliasWrites(), JournalError);
    EXPECT_EQ(references->aliasWrites.size(), 1u);
    EXPECT_EQ(queued, 0);
    failWrites = false;
    maintenance().queueAliasWrites();
    EXPECT_TRUE(references->aliasWrites.empty());
    EXPECT_EQ(queued, 1);
}

TEST_F(AliasWritesTest, AnAliasTicketFollowsTheBubblesOfItsCandidates) {
    using S = Candidate::Status;
    auto owned = [&](const std::string& at, const std::string& base) {
        Candidate made = candidate(at, S::pending);
        made.owner = kKeyB;
        made.sourceBase = base;
        return made;
    };
    Candidate ownerless = candidate(path("/B/x.md"), S::pending);
    PathFixupTicket alias =
        ticket("P", "pending", {pair(kKeyB, "/x", "/y")},
               std::vector<Candidate>{owned(path("/B/sub/x.md"), path("/B")),
                                      owned(path("/Bx/x.md"), path("/B")), ownerless});
    alias.incremental = true;

    // Not an alias ticket: returned as it is, nothing loaded.
    PathReferenceIndex fresh(
        storage::LibraryRoot::open(disk, library),
        StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
        LibraryGate::create());
    PathFixupTicket change = alias;
    change.incremental.reset();
    ReferenceMaintenance untouched(
        fresh, fixups, [] { return std::vector<fs::path>{}; },
        [](const PathFixupTicket&, const fs::path&) {}, {});
    EXPECT_EQ(untouched.relocateAliasTicket(change, [&] { return tree(); }).encoded(),
              change.encoded());
    EXPECT_FALSE(fresh.loaded);

    const PathFixupTicket moved = maintenance().relocateAliasTicket(alias, [&] { return tree(); });
    EXPECT_EQ(moved.candidates->at(0), owned(path("/C/sub/x.md"), path("/C")));
    EXPECT_EQ(moved.candidates->at(1), owned(path("/Bx/x.md"), path("/B")));
    EXPECT_EQ(moved.candidates->at(2), ownerless);

    // A Bubble that is gone leaves its candidates where they were.
    references->setTarget(kKeyB, path("/C"), false);
    EXPECT_EQ(maintenance().relocateAliasTicket(alias, [&] { return tree(); }).encoded(),
              alias.encoded());
    EXPECT_TRUE(tickets().empty());
}

// MARK: candidates, seeding, health

TEST_F(ReferenceMaintenanceTest, CandidatesOfAnAliasTicketAreItsOwnAndOldPathsBecomeAliases) {
    maintenance().maintain(tree(), true);
    PathFixupTicket change = ticket("P", "pending", {pair(kKeyB, path("/Old"), path("/B"))});
    change.pairs[0].oldAbsolute.push_back(path("/B"));
    maintenance().referenceCandidates(change, [&] { return tree(); });
    EXPECT_EQ(references->snapshot().targets.at(kKeyB).aliases,
              std::vector<std::string>{path("/Old")});

    PathFixupTicket alias =
        ticket("Q", "pending", {pair(kKeyB, path("/Old"), path("/B"))},
               std::vector<Candidate>{candidate("/z.md", Candidate::Status::fixed),
                                      candidate("/a.md", Candidate::Status::pending)});
    alias.incremental = true;
    EXPECT_EQ(maintenance().referenceCandidates(alias, [&] { return tree(); }),
              (std::vector<std::string>{"/z.md", "/a.md"}));
    alias.candidates.reset();
    EXPECT_TRUE(maintenance().referenceCandidates(alias, [&] { return tree(); }).empty());
}

TEST_F(ReferenceMaintenanceTest, SeedingTakesTheFirstPendingMoveAsTheFormerPlace) {
    // B's document was written while B lay two levels deeper.
    writeFile(library / "B" / "n.md", "./../../A/x.md\n");
    writeFile(library / "A" / "x.md", "x\n");
    file(ticket("second", "pending", {pair(kKeyB, path("/Later/B"), path("/B"))}, std::nullopt,
                "2026-01-01T10:01:00Z"));
    file(ticket("first", "pending", {pair(kKeyB, path("/Old/B"), path("/Later/B"))}, std::nullopt,
                "2026-01-01T10:00:00Z"));
    // Settled and alias tickets teach aliases, not former places.
    PathFixupTicket alias = ticket("alias", "pending", {pair(kKeyB, path("/Alias/B"), path("/B"))},
                                   std::nullopt, "2026-01-01T09:00:00Z");
    alias.incremental = true;
    file(alias);

    maintenance().rebuildReferences([&] { return tree(); });
    EXPECT_FALSE(references->lastError());
    const PathReferenceTarget& target = references->snapshot().targets.at(kKeyB);
    EXPECT_EQ(target.aliases,
              (std::vector<std::string>{path("/Alias/B"), path("/Old/B"), path("/Later/B")}));
    const PathReferenceFile& document = references->snapshot().files.at(path("/B/n.md"));
    EXPECT_EQ(document.basePath, path("/Old/B/n.md"));
    ASSERT_EQ(document.references.size(), 1u);
    EXPECT_EQ(document.references[0].targetUUID, kKeyA);
    EXPECT_TRUE(references->bootstrapBases.empty());
}

TEST_F(ReferenceMaintenanceTest, DanglingReferencesNameTheirTargetsInDocumentOrder) {
    writeFile(library / "B" / "data.csv", "1\n");
    writeFile(library / "A" / "notes.md",
              "gone " + path("/A/gone.csv") + "\nthere " + path("/B/data.csv") + "\n");
    writeFile(library / "A" / "b.md", "fine " + path("/A/notes.md") + "\n");
    maintenance().maintain(tree(), true);
    EXPECT_EQ(maintenance().healthDangling().size(), 1u);

    // B leaves the tree: its file is still there, but it is no longer a Bubble of the library.
    references->updateTargets(tree("A", ""));
    using Dangling = LibraryHealthReport::Dangling;
    const std::vector<Dangling> expected{
        {{path("/A/notes.md"), 1, path("/A/gone.csv"), "目标不存在或已删除"},
         path("/A/gone.csv"),
         false},
        {{path("/A/notes.md"), 2, path("/B/data.csv"), "目标不存在或已删除"},
         path("/B/data.csv"),
         false},
    };
    EXPECT_EQ(maintenance().healthDangling(), expected);

    // A document that is gone has nothing to report, and is itself a target gone.
    fs::remove(library / "A" / "notes.md");
    EXPECT_EQ(
        maintenance().healthDangling(),
        (std::vector<Dangling>{{{path("/A/b.md"), 1, path("/A/notes.md"), "目标不存在或已删除"},
                                path("/A/notes.md"),
                                false}}));
}

}  // namespace
}  // namespace velto::core::referencemaintenance
