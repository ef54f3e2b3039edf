// The incremental rescan against the full scan of the same folder: after each change the
// refreshed tree must be the tree a full scan gives, while only the changed folders are
// listed again.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../Store/NoIntegrity.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {
namespace refreshtests {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::writeFile;

// The real file system, noting every folder whose listing ran to its end.
class ListingRecorder final : public storage::RealFileSystem {
public:
    ssize_t getdents64(int fd, void* buffer, size_t count) override {
        const ssize_t got = RealFileSystem::getdents64(fd, buffer, count);
        if (got == 0) {
            char target[PATH_MAX];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
            std::lock_guard guard(mutex_);
            if (length > 0) listed_.emplace_back(std::string(target, length));
        }
        return got;
    }
    std::vector<fs::path> listed() const {
        std::lock_guard guard(mutex_);
        return listed_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        listed_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<fs::path> listed_;
};

// Answers every finding with `done` and keeps them.
class RecordingRepairs final : public ScanRepairing {
public:
    ScanResolution resolve(const ScanFinding& finding) override {
        findings.push_back(finding);
        if (fail && std::holds_alternative<ScanFinding::Damaged>(finding.value)) {
            throw BubbleStoreError::unresolvedIdentity("/damaged");
        }
        if (duplicateAnswer &&
            std::holds_alternative<ScanFinding::DuplicateIdentity>(finding.value))
            return *duplicateAnswer;
        return answer;
    }
    std::vector<ScanFinding> findings;
    ScanResolution answer{ScanResolution::Done{}};
    std::optional<ScanResolution> duplicateAnswer;
    bool fail = false;
};

class FolderScannerRefreshTest : public ::testing::Test {
protected:
    FolderScannerRefreshTest() {
        fs::create_directories(library());
        fs::create_directories(layout().internalRoot);
    }

    fs::path library() const { return fs::canonical(dir_.path()) / "Library"; }
    StoreLayout layout() const {
        return StoreLayout{fs::canonical(dir_.path()) / "pkg" / "bubbles"};
    }

    FolderScanner scanner(std::shared_ptr<ScanRepairing> repairs = nullptr,
                          std::unordered_set<base::Uuid> active = {}) const {
        const auto environment = storage::StorageEnvironment::system(files_);
        return FolderScanner(library(), 3, std::move(repairs), std::move(active),
                             BubbleStorage::open(layout(), storage::AtomicFile(environment),
                                                 std::make_shared<NoIntegrity>()),
                             std::make_shared<StoreCounters>(), environment);
    }
    BubbleStorage storage() const {
        const auto environment = storage::StorageEnvironment::system(files_);
        return BubbleStorage::open(layout(), storage::AtomicFile(environment),
                                   std::make_shared<NoIntegrity>());
    }

    LibraryTree fullScan() const { return scanner().readTree(); }

    struct Request {
        // Below the library unless absolute.
        std::vector<std::string> subtrees;
        std::vector<std::string> removed;
        std::vector<std::string> metadata;
        bool rootChanged = false;
        bool orphanRemoved = false;
    };
    LibraryTree refresh(const LibraryTree& previous, const Request& request,
                        std::shared_ptr<ScanRepairing> repairs = nullptr) const {
        std::set<fs::path> subtrees;
        for (const std::string& path : request.subtrees)
            subtrees.insert(path.starts_with('/') ? fs::path(path) : library() / path);
        std::unordered_set<BubbleID> removed, metadata;
        for (const std::string& id : request.removed)
            removed.insert(BubbleID(id));
        for (const std::string& id : request.metadata)
            metadata.insert(BubbleID(id));
        return scanner(std::move(repairs))
            .refresh(previous, subtrees, removed, metadata, request.rootChanged,
                     request.orphanRemoved);
    }

    // A Bubble folder carrying `uuid` (a new one when not given).
    base::Uuid marked(const fs::path& folder, std::optional<base::Uuid> uuid = std::nullopt) const {
        const base::Uuid given = uuid.value_or(base::Uuid::random());
        writeFile(folder / ".velto-id", BubbleMarker::text(given));
        return given;
    }
    base::Uuid obj(const fs::path& folder) const {
        writeFile(folder / "_说明.md", "instructions");
        return marked(folder);
    }

    // Alpha (Beta (Inner, 🔴03 Sub), Able, plain/🔴02 Lifted), Delta (a settings folder,
    // 🔴01 Notes), Zeta, and a plain folder.
    void buildLibrary() {
        alphaID = marked(library() / "Alpha");
        betaID = marked(library() / "Alpha" / "Beta");
        marked(library() / "Alpha" / "Beta" / "Inner");
        obj(library() / "Alpha" / "Beta" / "🔴03 Sub");
        ableID = marked(library() / "Alpha" / "Able");
        obj(library() / "Alpha" / "plain" / "🔴02 Lifted");
        marked(library() / "Delta");
        fs::create_directories(library() / "Delta" / ".bubble");
        obj(library() / "Delta" / "🔴01 Notes");
        zetaID = marked(library() / "Zeta");
        fs::create_directories(library() / "Plain" / "empty");
    }

    static std::string describe(const std::vector<Bubble>& roots) {
        std::ostringstream out;
        const std::function<void(const std::vector<Bubble>&)> print =
            [&](const std::vector<Bubble>& level) {
                for (const Bubble& bubble : level) {
                    out << std::string(2 * bubble.depth(), ' ') << bubble.id().rawValue() << " ["
                        << toString(bubble.format()) << (bubble.effectiveHidden() ? " hidden" : "")
                        << "] " << (bubble.skillURL() ? bubble.skillURL()->string() : "-") << "\n";
                    print(bubble.children());
                }
            };
        print(roots);
        return out.str();
    }
    static std::vector<std::string> sortedWarnings(const LibraryTree& tree) {
        std::vector<std::string> result;
        for (const LibraryWarning& warning : tree.warnings())
            result.push_back(warning.url.string() + " " + warning.reason);
        std::ranges::sort(result);
        return result;
    }
    void expectSameAsFullScan(const LibraryTree& refreshed) const {
        const LibraryTree full = fullScan();
        EXPECT_TRUE(refreshed.roots() == full.roots())
            << "refreshed:\n"
            << describe(refreshed.roots()) << "full scan:\n"
            << describe(full.roots());
        EXPECT_EQ(sortedWarnings(refreshed), sortedWarnings(full));
    }
    // Whether every folder listed lies at or below one of `allowed`.
    ::testing::AssertionResult listedOnlyBelow(const std::vector<fs::path>& allowed) const {
        for (const fs::path& listed : files_->listed()) {
            const bool inside = std::ranges::any_of(allowed, [&](const fs::path& folder) {
                const auto rest = listed.lexically_relative(folder);
                return !rest.empty() && *rest.begin() != "..";
            });
            if (!inside) return ::testing::AssertionFailure() << listed << " was listed";
        }
        return ::testing::AssertionSuccess();
    }

    velto::test::TempDir dir_;
    std::shared_ptr<ListingRecorder> files_ = std::make_shared<ListingRecorder>();
    base::Uuid alphaID, betaID, ableID, zetaID;
};

struct Change {
    const char* name;
    std::function<void(const fs::path& library)> apply;
    std::vector<std::string> subtrees;
    std::vector<std::string> removed;
};

TEST_F(FolderScannerRefreshTest, EveryChangeGivesTheTreeOfAFullScan) {
    const auto mark = [this](const fs::path& folder) { marked(folder); };
    const auto makeOBJ = [this](const fs::path& folder) { obj(folder); };
    const std::vector<Change> changes = {
        {"a new Bubble in a Bubble",
         [&](const fs::path& l) { mark(l / "Alpha" / "Gamma"); },
         {"Alpha"},
         {}},
        {"a new Bubble named itself",
         [&](const fs::path& l) { mark(l / "Alpha" / "Gamma"); },
         {"Alpha/Gamma"},
         {}},
        {"a Bubble folder deleted",
         [](const fs::path& l) { fs::remove_all(l / "Alpha" / "Beta"); },
         {"Alpha/Beta"},
         {}},
        {"a Bubble known to be gone",
         [](const fs::path& l) { fs::remove_all(l / "Alpha" / "Beta"); },
         {},
         {"Alpha/Beta"}},
        {"a new top-level Bubble", [&](const fs::path& l) { mark(l / "Mid"); }, {"Mid"}, {}},
        {"a top-level Bubble deleted",
         [](const fs::path& l) { fs::remove_all(l / "Zeta"); },
         {"Zeta"},
         {}},
        {"nested changes read with the outer folder",
         [&](const fs::path& l) {
             mark(l / "Alpha" / "Beta" / "New");
             mark(l / "Alpha" / "Gamma");
         },
         {"Alpha", "Alpha/Beta"},
         {}},
        {"sibling changes both read",
         [&](const fs::path& l) {
             mark(l / "DeltaX");
             mark(l / "Delta" / "Sub");
         },
         {"Delta", "DeltaX"},
         {}},
        {"a changed folder that became a link",
         [](const fs::path& l) {
             fs::rename(l / "Alpha" / "Beta", l.parent_path() / "Beta");
             fs::create_directory_symlink(l.parent_path() / "Beta", l / "Alpha" / "Beta");
         },
         {"Alpha/Beta"},
         {}},
        {"a top-level folder that became a link",
         [](const fs::path& l) {
             fs::rename(l / "Alpha", l.parent_path() / "Alpha");
             fs::create_directory_symlink(l.parent_path() / "Alpha", l / "Alpha");
         },
         {"Alpha", "Alpha/Beta"},
         {}},
        {"a changed folder that became a file",
         [](const fs::path& l) {
             fs::remove_all(l / "Alpha" / "Beta");
             writeFile(l / "Alpha" / "Beta", "");
         },
         {"Alpha/Beta"},
         {}},
        {"a Bubble that lost its marker lets its OBJ folders up",
         [](const fs::path& l) { fs::remove(l / "Alpha" / "Beta" / ".velto-id"); },
         {"Alpha/Beta"},
         {}},
        {"a lifted OBJ folder that lost its instructions",
         [](const fs::path& l) { fs::remove(l / "Alpha" / "plain" / "🔴02 Lifted" / "_说明.md"); },
         {"Alpha/plain/🔴02 Lifted"},
         {}},
        {"a lifted OBJ folder that gained a child",
         [&](const fs::path& l) { mark(l / "Alpha" / "plain" / "🔴02 Lifted" / "Child"); },
         {"Alpha/plain/🔴02 Lifted"},
         {}},
        {"a plain folder in a Bubble that gained an OBJ folder",
         [&](const fs::path& l) { makeOBJ(l / "Alpha" / "plain" / "🔴04 New"); },
         {"Alpha/plain"},
         {}},
        {"a plain folder in a Bubble whose OBJ folder went",
         [](const fs::path& l) { fs::remove_all(l / "Alpha" / "plain" / "🔴02 Lifted"); },
         {"Alpha/plain"},
         {}},
        {"a plain folder in a Bubble that became a Bubble",
         [&](const fs::path& l) { mark(l / "Alpha" / "plain"); },
         {"Alpha/plain"},
         {}},
        {"an ordinary Bubble below a plain folder, named itself",
         [&](const fs::path& l) { mark(l / "Alpha" / "plain" / "Deep"); },
         {"Alpha/plain/Deep"},
         {}},
        {"hidden folders named themselves",
         [&](const fs::path& l) {
             mark(l / "Alpha" / ".cache");
             mark(l / ".top");
         },
         {"Alpha/.cache", ".top"},
         {}},
        {"an OBJ folder below a plain top-level folder",
         [&](const fs::path& l) { makeOBJ(l / "Plain" / "🔴05 Top"); },
         {"Plain/🔴05 Top"},
         {}},
        {"a boards folder of a Bubble with a settings folder",
         [&](const fs::path& l) { mark(l / "Delta" / "白板"); },
         {"Delta/白板"},
         {}},
        {"a Bubble moved from one rescanned part to another",
         [](const fs::path& l) { fs::rename(l / "Alpha" / "Able", l / "Zeta" / "Able"); },
         {"Alpha", "Zeta"},
         {}},
    };

    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        fs::remove_all(library());
        fs::remove_all(dir_.path() / "Beta");
        fs::remove_all(dir_.path() / "Alpha");
        fs::create_directories(library());
        buildLibrary();
        const LibraryTree before = fullScan();
        ASSERT_TRUE(before.warnings().empty());

        change.apply(library());
        // What a read-only full scan refuses to read, the refresh refuses alike.
        std::optional<JournalError::Kind> refused;
        try {
            fullScan();
        } catch (const JournalError& error) {
            refused = error.kind();
        }
        if (refused) {
            const auto error = errorOf<JournalError>([&] {
                refresh(before, {change.subtrees, change.removed});
            });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), *refused);
            continue;
        }
        const LibraryTree after = refresh(before, {change.subtrees, change.removed});
        expectSameAsFullScan(after);
        EXPECT_GT(after.generatedAt(), before.generatedAt());
    }
}

TEST_F(FolderScannerRefreshTest, OnlyTheChangedFoldersAreListedAgain) {
    buildLibrary();
    for (int i = 0; i < 20; ++i) {
        const fs::path top = library() / ("Other" + std::to_string(i));
        marked(top);
        marked(top / "child");
        fs::create_directories(top / "plain" / "deeper");
    }
    const LibraryTree before = fullScan();

    // A changed Bubble: its own folders, nothing else.
    marked(library() / "Alpha" / "Beta" / "New");
    files_->clear();
    const LibraryTree after = refresh(before, {{"Alpha/Beta"}});
    EXPECT_TRUE(listedOnlyBelow({library() / "Alpha" / "Beta"}));
    const std::vector<fs::path> listed = files_->listed();
    EXPECT_EQ(std::set<fs::path>(listed.begin(), listed.end()).size(), listed.size())
        << "a folder was listed twice";
    EXPECT_TRUE(after.bubble(BubbleID("Alpha/Beta/New")));
    // Untouched parts are carried over, not rebuilt.
    EXPECT_TRUE(after.bubble(BubbleID("Zeta"))->sameNode(*before.bubble(BubbleID("Zeta"))));
    EXPECT_TRUE(
        after.bubble(BubbleID("Alpha/Able"))->sameNode(*before.bubble(BubbleID("Alpha/Able"))));

    // Records and settings alone list no folder at all.
    writeFile(layout().meta(alphaID), R"({"hidden": true})");
    files_->clear();
    refresh(after, {.metadata = {"Alpha"}, .rootChanged = true});
    EXPECT_TRUE(files_->listed().empty());

    // A plain folder that gained an OBJ folder is read with the Bubble that holds it.
    obj(library() / "Alpha" / "plain" / "🔴04 New");
    files_->clear();
    refresh(after, {{"Alpha/plain"}});
    EXPECT_TRUE(listedOnlyBelow({library() / "Alpha"}));
}

TEST_F(FolderScannerRefreshTest, AnEmptyRequestKeepsTheTreeAndRequestsOutsideTheLibraryAreIgnored) {
    buildLibrary();
    writeFile(layout().libraryFile(storage::LibraryRoot::resolve(*files_, library())),
              R"({"order": ["Zeta"]})");
    const LibraryTree before = fullScan();
    // Changes nobody names stay unseen.
    marked(library() / "Zeta" / "Unnamed");
    fs::create_directories(dir_.path() / "Elsewhere");
    marked(dir_.path() / "Elsewhere" / "Stray");

    for (const Request& request :
         {Request{}, Request{{library().string(), (dir_.path() / "Elsewhere").string(),
                              (dir_.path() / "Elsewhere" / "Stray").string(),
                              (library() / ".." / "Elsewhere").string(), "/"}}}) {
        files_->clear();
        const LibraryTree after = refresh(before, request);
        EXPECT_TRUE(after.roots() == before.roots());
        EXPECT_EQ(after.warnings(), before.warnings());
        EXPECT_GT(after.generatedAt(), before.generatedAt());
        EXPECT_TRUE(files_->listed().empty());
    }
}

TEST_F(FolderScannerRefreshTest, SettingsChangesReadTheInternalRecordsOnly) {
    buildLibrary();
    writeFile(library() / "Alpha" / "_说明.md", "folder instructions");
    const LibraryTree before = fullScan();
    ASSERT_EQ(before.bubble(alphaID)->skillURL(), library() / "Alpha" / "_说明.md");

    // Hidden, ordered, with an internal instructions file and a run script.
    writeFile(layout().meta(alphaID), R"({"hidden": true, "order": ["🔴02 Lifted", "Beta"]})");
    writeFile(layout().skill(alphaID), "internal instructions");
    writeFile(layout().runScript(alphaID), "echo");
    const LibraryTree hidden = refresh(before, {.metadata = {"Alpha"}});
    const Bubble alpha = *hidden.bubble(alphaID);
    EXPECT_TRUE(alpha.meta().hidden);
    EXPECT_EQ(alpha.skillURL(), layout().skill(alphaID));
    EXPECT_EQ(alpha.runScriptURL(), layout().runScript(alphaID));
    std::vector<std::string> order;
    for (const Bubble& child : alpha.children())
        order.push_back(child.id().rawValue());
    EXPECT_EQ(order,
              (std::vector<std::string>{"Alpha/plain/🔴02 Lifted", "Alpha/Beta", "Alpha/Able"}));
    for (const Bubble& bubble : hidden.allBubbles()) {
        EXPECT_EQ(bubble.effectiveHidden(), bubble.id().rawValue().starts_with("Alpha"))
            << bubble.id().rawValue();
    }
    EXPECT_EQ(alpha.format(), BubbleFormat::mixed);
    EXPECT_TRUE(hidden.warnings().empty());

    // Without the internal files again: the folder's own instructions, no run script.
    fs::remove(layout().skill(alphaID));
    fs::remove(layout().runScript(alphaID));
    fs::remove(layout().meta(alphaID));
    const LibraryTree plain = refresh(hidden, {.metadata = {"Alpha"}});
    EXPECT_TRUE(plain.roots() == before.roots()) << describe(plain.roots());

    // An OBJ folder keeps its own instructions whatever lies in its internal folder.
    const Bubble notes = *before.bubble(BubbleID("Delta/🔴01 Notes"));
    writeFile(layout().skill(*notes.uuid()), "internal");
    const LibraryTree objTree = refresh(before, {.metadata = {"Delta/🔴01 Notes"}});
    EXPECT_EQ(objTree.bubble(*notes.uuid())->skillURL(), notes.url() / "_说明.md");
    EXPECT_EQ(objTree.bubble(*notes.uuid())->format(), BubbleFormat::obj);
}

TEST_F(FolderScannerRefreshTest, SettingsChangesCoveredByARescanOrUnknownChangeNothingMore) {
    buildLibrary();
    const LibraryTree before = fullScan();
    // Beta lies inside a rescanned folder, Able inside a removed one: the rescan and the
    // removal alone decide about them, and ids the tree does not know are passed over.
    marked(library() / "Alpha" / "Beta" / "New");
    writeFile(layout().meta(ableID), "not json");
    fs::remove_all(library() / "Alpha" / "Able");
    const LibraryTree after =
        refresh(before, {.subtrees = {"Alpha/Beta"},
                         .removed = {"Alpha/Able"},
                         .metadata = {"Alpha/Beta", "Alpha/Able", "Nowhere", "Alpha/Beta/Inner"}});
    EXPECT_TRUE(after.bubble(BubbleID("Alpha/Beta/New")));
    EXPECT_FALSE(after.bubble(ableID));
    EXPECT_TRUE(after.warnings().empty());
    expectSameAsFullScan(after);

    // A Bubble without an identity has no records to read.
    const Bubble bare(BubbleID("Bare"), "Bare", "Bare", library() / "Bare", BubbleFormat::bubble,
                      BubbleMeta::empty(), std::nullopt, std::nullopt, 0, std::nullopt, {}, false);
    const LibraryTree handMade(library(), {bare}, before.generatedAt(), {});
    const LibraryTree same = refresh(handMade, {.metadata = {"Bare"}});
    EXPECT_TRUE(same.roots() == handMade.roots());
}

TEST_F(FolderScannerRefreshTest, DamagedRecordsWarnUntilTheyAreReadAgainAndFound) {
    buildLibrary();
    const fs::path settings =
        layout().libraryFile(storage::LibraryRoot::resolve(*files_, library()));
    const LibraryTree before = fullScan();

    writeFile(layout().meta(alphaID), "{ damaged");
    writeFile(settings, "[not an object");
    const LibraryTree damaged = refresh(before, {.metadata = {"Alpha"}, .rootChanged = true});
    ASSERT_EQ(damaged.warnings().size(), 2u);
    for (const LibraryWarning& warning : damaged.warnings()) {
        EXPECT_TRUE(warning.url == layout().meta(alphaID) || warning.url == settings)
            << warning.url;
        EXPECT_TRUE(warning.reason.starts_with("设置无效 " + warning.url.string() + "："))
            << warning.reason;
    }
    ASSERT_TRUE(damaged.bubble(alphaID));
    EXPECT_EQ(damaged.bubble(alphaID)->meta(), BubbleMeta::empty());

    // A refresh that reads neither keeps both warnings.
    marked(library() / "Zeta" / "New");
    const LibraryTree unrelated = refresh(damaged, {{"Zeta/New"}});
    EXPECT_EQ(unrelated.warnings(), damaged.warnings());

    // Each warning goes with the reading that no longer finds the fault: the Bubble's with a
    // rescan of its folder, which also reads the still damaged library settings again.
    fs::remove(layout().meta(alphaID));
    const LibraryTree rescanned = refresh(unrelated, {{"Alpha"}});
    ASSERT_EQ(rescanned.warnings().size(), 1u);
    EXPECT_EQ(rescanned.warnings().front().url, settings);
    fs::remove(settings);
    const LibraryTree clean = refresh(rescanned, {{"Zeta"}});
    EXPECT_TRUE(clean.warnings().empty());
}

TEST_F(FolderScannerRefreshTest, TheLibrarySettingsOrderTheTopLevelWhenATopLevelFolderChanged) {
    buildLibrary();
    const fs::path settings =
        layout().libraryFile(storage::LibraryRoot::resolve(*files_, library()));
    const LibraryTree before = fullScan();
    writeFile(settings, R"({"order": ["Zeta", "Delta"]})");
    const auto roots = [](const LibraryTree& tree) {
        std::vector<std::string> ids;
        for (const Bubble& root : tree.roots())
            ids.push_back(root.id().rawValue());
        return ids;
    };
    const std::vector<std::string> byName{"Alpha", "Delta", "Zeta"};
    const std::vector<std::string> ordered{"Zeta", "Delta", "Alpha"};

    struct Case {
        const char* name;
        Request request;
        std::vector<std::string> expected;
    };
    for (const Case& c : {
             Case{"a nested change", {.subtrees = {"Alpha/Beta"}}, byName},
             Case{"the settings changed", {.rootChanged = true}, ordered},
             Case{"a top-level folder changed", {.subtrees = {"Alpha"}}, ordered},
             Case{"a top-level folder vanished", {.subtrees = {"Gone"}}, ordered},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roots(refresh(before, c.request)), c.expected);
    }
}

TEST_F(FolderScannerRefreshTest, VanishedBubblesAreStampedOrphanedOnlyWhenAsked) {
    buildLibrary();
    const base::Uuid innerID = *fullScan().bubble(BubbleID("Alpha/Beta/Inner"))->uuid();
    const LibraryTree before = fullScan();
    // Beta goes with its subtree; Able moves into Zeta and keeps its identity.
    fs::remove_all(library() / "Alpha" / "Beta");
    fs::rename(library() / "Alpha" / "Able", library() / "Zeta" / "Able");

    for (const bool orphanRemoved : {false, true}) {
        SCOPED_TRACE(orphanRemoved);
        const LibraryTree after =
            refresh(before, {.subtrees = {"Alpha", "Zeta"}, .orphanRemoved = orphanRemoved});
        EXPECT_FALSE(after.bubble(betaID));
        EXPECT_EQ(after.bubble(ableID)->id(), BubbleID("Zeta/Able"));
        for (const base::Uuid& gone : {betaID, innerID}) {
            const std::optional<BubbleOrigin> origin = storage().origin(gone);
            EXPECT_EQ(origin && origin->orphanedAt, orphanRemoved);
        }
        EXPECT_FALSE(storage().origin(ableID));
        EXPECT_FALSE(storage().origin(alphaID));
    }
}

TEST_F(FolderScannerRefreshTest, ACopyOfAnUnchangedBubbleIsADuplicate) {
    buildLibrary();
    const LibraryTree before = fullScan();
    fs::create_directories(library() / "Zeta copy");
    fs::copy(library() / "Zeta", library() / "Zeta copy", fs::copy_options::recursive);

    // Read-only, the copy is a repair the refresh may not make.
    const auto busy = errorOf<JournalError>([&] { refresh(before, {{"Zeta copy"}}); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), JournalError::Kind::busy);

    // With a hook that hides it, the original keeps its identity and the copy is a warning.
    auto repairs = std::make_shared<RecordingRepairs>();
    repairs->duplicateAnswer =
        ScanResolution{ScanResolution::Hidden{library() / "Zeta copy", "identity taken"}};
    const LibraryTree after = refresh(before, {{"Zeta copy"}}, repairs);
    EXPECT_EQ(after.bubble(zetaID)->id(), BubbleID("Zeta"));
    EXPECT_FALSE(after.bubble(BubbleID("Zeta copy")));
    ASSERT_EQ(after.warnings().size(), 1u);
    EXPECT_EQ(after.warnings().front().url, library() / "Zeta copy");
    const bool asked = std::ranges::any_of(repairs->findings, [](const ScanFinding& finding) {
        return std::holds_alternative<ScanFinding::DuplicateIdentity>(finding.value);
    });
    EXPECT_TRUE(asked);
}

TEST_F(FolderScannerRefreshTest, TheRepairHookIsAskedAboutWhatIsReadAgain) {
    buildLibrary();
    const LibraryTree before = fullScan();
    auto repairs = std::make_shared<RecordingRepairs>();
    refresh(before, {.metadata = {"Alpha", "Zeta"}}, repairs);
    ASSERT_EQ(repairs->findings.size(), 2u);
    for (const ScanFinding& finding : repairs->findings) {
        const auto* damaged = std::get_if<ScanFinding::Damaged>(&finding.value);
        ASSERT_TRUE(damaged);
        EXPECT_TRUE(damaged->checkSessionLogs);
    }

    // Active Bubbles keep their logs out of the check; the settings may move first.
    repairs->findings.clear();
    {
        std::set<fs::path> none;
        scanner(repairs, {zetaID}).refresh(before, none, {}, {BubbleID("Zeta")}, true, false);
    }
    ASSERT_EQ(repairs->findings.size(), 2u);
    const auto* damaged = std::get_if<ScanFinding::Damaged>(&repairs->findings[0].value);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->uuid, zetaID);
    EXPECT_EQ(damaged->folder, library() / "Zeta");
    EXPECT_FALSE(damaged->checkSessionLogs);
    EXPECT_TRUE(std::holds_alternative<ScanFinding::LibrarySettingsNeedMigration>(
        repairs->findings[1].value));

    // A failed check is reported, and the Bubble is refreshed all the same.
    repairs->findings.clear();
    repairs->fail = true;
    writeFile(layout().meta(zetaID), R"({"hidden": true})");
    const LibraryTree after = refresh(before, {.metadata = {"Zeta"}}, repairs);
    EXPECT_TRUE(after.bubble(zetaID)->meta().hidden);
    ASSERT_EQ(repairs->findings.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ScanFinding::RepairFailed>(repairs->findings[1].value));
    ASSERT_EQ(after.warnings().size(), 1u);
    EXPECT_EQ(after.warnings().front().url, library() / "Zeta");

    // An answer the refresh cannot act on is a broken contract, not a state to go on from.
    repairs->fail = false;
    repairs->answer = ScanResolution{ScanResolution::Migrated{zetaID}};
    EXPECT_THROW(refresh(before, {.rootChanged = true}, repairs), std::logic_error);
}

TEST_F(FolderScannerRefreshTest, AChangedFolderThatCannotBeReadFailsTheRefresh) {
    buildLibrary();
    const LibraryTree before = fullScan();
    const fs::path closed = library() / "Alpha" / "Beta";
    ::chmod(closed.c_str(), 0);
    ::chmod((library() / "Zeta").c_str(), 0300);
    const int status = velto::test::runUnprivileged([&] {
        // Unlistable, and unreachable below a folder that cannot be searched.
        int failures = 0;
        for (const char* changed : {"Alpha/Beta", "Alpha/Beta/Inner", "Zeta"}) {
            try {
                refresh(before, {{changed}});
            } catch (const LibraryError& error) {
                if (error.kind() == LibraryError::Kind::unreadable) ++failures;
            } catch (...) {
            }
        }
        return failures == 3 ? 0 : 1;
    });
    ::chmod(closed.c_str(), 0755);
    ::chmod((library() / "Zeta").c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST_F(FolderScannerRefreshTest, AnUnusableInternalStoreFailsBeforeAnythingIsRead) {
    buildLibrary();
    const LibraryTree before = fullScan();
    fs::rename(layout().internalRoot, dir_.path() / "moved");
    fs::create_directory_symlink(dir_.path() / "moved", layout().internalRoot);
    files_->clear();
    EXPECT_THROW(refresh(before, {{"Alpha"}}), BubbleStoreError);
    EXPECT_TRUE(files_->listed().empty());
}

}  // namespace refreshtests
}  // namespace
}  // namespace velto::core
