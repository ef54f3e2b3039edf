#pragma once

// Composes one change plan. Every command stores its paths relative to a symbolic base,
// projects the effect of the steps planned so far so that it plans only what is still
// needed, and reads the disk at the moment of the call; nothing is ever written.
//
// A builder is a value owned by the task that composes the change: no locks. Failing
// operations do not undo the steps, scopes or subjects they added before failing. Its
// public surface is the commands that apply the outdated-context check and the queries
// that change nothing; the unchecked operations underneath them are its own.
//
// Locations are absolute paths. Two locations are the same when their standardised,
// alias-folded texts are equal under Unicode canonical equivalence (case matters). The
// disk is read through the file system the caller gives, and names are looked up on disk
// as Unicode text (PlanFiles): a location spelled composed finds its decomposed entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/DiskMemo.hpp"
#include "VeltoCore/Journal/Plan/PathTrie.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/StepContent.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Journal/Plan/StoredPath.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

class BubbleMeta;
class BubbleStorage;

// Where a plan lives.
struct PlanContext {
    storage::LibraryRoot root;
    StoreLayout layout;
    // The writer of the environment the plan belongs to, for the code that runs plans.
    std::shared_ptr<storage::AtomicFile> files;
    // The caller's picture of the visible library is stale: paths in the library folder
    // and in declared scopes are refused with LibrarySessionError::libraryChanged.
    bool outdated = false;
};

class PlanBuilder {
public:
    // What a path will be after the steps planned so far.
    struct Projection {
        enum class Kind { disk, content, directory, absent };
        Kind kind = Kind::absent;
        // disk: where the item lies today; `copied` when it reaches the path only as a copy.
        std::filesystem::path url;
        bool copied = false;
        // content: the planned content, absent for a planned removal.
        std::optional<StepContent> content;

        static Projection disk(std::filesystem::path url, bool copied) {
            return {Kind::disk, std::move(url), copied, std::nullopt};
        }
        static Projection planned(std::optional<StepContent> content) {
            return {Kind::content, {}, false, std::move(content)};
        }
        static Projection directory() { return {Kind::directory, {}, false, std::nullopt}; }
        static Projection absent() { return {Kind::absent, {}, false, std::nullopt}; }
    };

    static PlanTime currentTime();

    // Every disk probe goes through `fileSystem` (never null).
    PlanBuilder(ChangeKind kind, std::string title, PlanContext context,
                std::shared_ptr<storage::FileSystem> fileSystem,
                const std::vector<base::Uuid>& subjects = {},
                ChangeInitiator initiator = ChangeInitiator::user,
                base::Uuid id = base::Uuid::random(), PlanTime now = currentTime());

    // --- The plan and its bookkeeping ---------------------------------------------------

    bool isEmpty() const { return plan_.steps.empty(); }
    const ChangePlan& plan() const { return plan_; }
    const PlanContext& context() const { return context_; }
    // The disk probes of this builder.
    const PlanFiles& files() const { return files_; }

    void subject(const base::Uuid& uuid);
    void fixup(const base::Uuid& uuid, const std::filesystem::path& from,
               const std::filesystem::path& to);
    // Opens a folder as a scope whose contents may be stored under it.
    void allow(const std::filesystem::path& folder);
    // Preconditions: the item keeps its present identity on disk; the file keeps its
    // present content (or stays absent).
    void requireIdentity(const std::filesystem::path& url, std::optional<base::Uuid> uuid);
    void requireContent(const std::filesystem::path& url);

    // The per-Bubble root or the inbox folder.
    bool specialDirectory(const std::filesystem::path& url) const;
    // LibrarySessionError::libraryChanged for a path in the visible library while the
    // context is outdated.
    void checkFrame(const std::filesystem::path& url, bool directory) const;
    // The location of a stored path of this plan; JournalError::unsafePath for a scope
    // the plan does not declare (a damaged record).
    std::filesystem::path resolve(const StoredPath& path) const;

    // For a step no command plans (a saved version put back as it was recorded): the
    // stored form of a location, JournalError::unsafePath when it is unsafe or lies under
    // no base; and the step appended as it is, unchecked.
    StoredPath store(const std::filesystem::path& url, bool directory);
    void append(PlanStep step);

    // --- Projection -----------------------------------------------------------------------

    Projection project(const std::filesystem::path& url, bool ignoringWrites) const;
    bool contains(const std::filesystem::path& url) const;
    std::optional<std::string> fingerprint(const std::filesystem::path& url) const;
    std::optional<std::filesystem::path> original(const std::filesystem::path& url) const;
    std::optional<std::vector<std::uint8_t>> data(const std::filesystem::path& url) const;
    StepIdentity identity(const std::filesystem::path& url) const;

    // --- Commands -------------------------------------------------------------------------

    void directory(const std::filesystem::path& url);
    void write(const std::filesystem::path& url, std::optional<std::vector<std::uint8_t>> data,
               std::optional<std::uint16_t> permissions = std::nullopt);
    void writes(
        const std::vector<std::pair<std::filesystem::path, std::vector<std::uint8_t>>>& files);
    // Refuses a target inside the source (JournalError::unsafePath) and an occupied target
    // unless it is the source itself under another case or normalisation
    // (EditorError::nameConflict).
    void move(const std::filesystem::path& source, const std::filesystem::path& target);
    void removeEmptyDirectory(const std::filesystem::path& url,
                              std::optional<StepIdentity> identity);
    // Moves what `source` holds into `target`: a target that will not exist receives the
    // whole source in one move (its folder planned first); into an existing folder every
    // entry is merged by name, in ascending order and recursively, and the emptied source
    // folder is removed. A file byte-identical to the one already at its place is dropped
    // from the source when `acceptingIdentical`; every other clash (a different file, a file
    // against a folder) is EditorError::nameConflict for the place in the target.
    void mergeDirectory(const std::filesystem::path& source, const std::filesystem::path& target,
                        bool acceptingIdentical);
    void trash(const std::filesystem::path& url);
    void bubble(const base::Uuid& uuid, const std::filesystem::path& folder, const BubbleMeta& meta,
                std::string_view skill, std::optional<std::string_view> script);
    // Moves the library's ordering file of the older layout, ".library.json" at the library
    // root, to the library's "library.json" in the package, unless that file already exists
    // (as planned so far): the same bytes written there, the old file removed. Bytes that are
    // no settings record throw the decoding error and plan nothing; an absent or empty old
    // file plans nothing. Answers the target, validated by `storage`.
    std::filesystem::path migrateLibrarySettings(const BubbleStorage& storage);

    // --- Copies ---------------------------------------------------------------------------

    void transfer(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool forceCopy);
    void copy(const std::filesystem::path& source, const std::filesystem::path& destination);

    // The text locations are compared by: standardised, alias-folded, composed (NFC).
    static std::string comparedKey(const std::filesystem::path& url);

private:
    friend struct PlanBuilderTestAccess;

    // A location under a base: its canonical text, and where the part below the base starts.
    struct Located {
        StoredPath::Base base;
        std::string text;
        std::size_t tail = 0;

        storage::RelativePath relative() const;
        StoredPath stored() const { return StoredPath(base, relative()); }
    };
    // A step's resolved locations (canonical texts and their compared keys), kept beside the
    // plan so that projecting a path visits only the steps that can decide it.
    struct StepPlace {
        bool resolved = false;
        std::string pathKey;
        std::string pathUrl;
        std::optional<std::string> toKey;
        std::string toUrl;
    };
    // A path during a backward walk: its key for comparisons and its spelling for the disk.
    struct Query {
        std::string key;
        std::string url;
    };
    // The steps that concern one path, by index in ascending order.
    struct Concern {
        // Its path or target is this path.
        std::vector<std::size_t> exact;
        // It decides what lies below this path: a removal or a move of it, or a move or
        // tree copy onto it.
        std::vector<std::size_t> below;
        // Its path or target lies directly in this folder.
        std::vector<std::size_t> inFolder;
    };

    // The disk probes of the builder: through the memo of the running copy or transfer,
    // if any (see DiskMemo), else straight to the disk.
    class DiskScope;
    void checkedPath(const std::filesystem::path& url) const;
    std::optional<storage::FileStatus> diskInfo(const std::filesystem::path& url) const;
    // StepContent::make of the regular file at `url`, located as `found`, read through
    // `opened` when it is already open.
    StepContent diskContent(const std::filesystem::path& url, const Located& found,
                            std::optional<PlanFiles::OpenedFile> opened = std::nullopt) const;
    bool diskExists(const std::filesystem::path& url) const;
    // Writability of `url`, its failures reported at `at`.
    void requireWritable(const std::filesystem::path& url, const std::filesystem::path& at) const;

    // Room for `more` steps, grown geometrically so that reserving folder by folder stays
    // linear.
    void reserveSteps(std::size_t more);
    std::optional<Located> location(const std::filesystem::path& url, bool directory) const;
    std::int64_t declare(const std::filesystem::path& folder);
    void appendStep(PlanStep step);
    void addSubject(const base::Uuid& uuid);
    // The kind of a step that writes `url` (stored as `stored`): a Bubble marker, a Bubble's
    // origin record or a plain write. Writing inside a Bubble's folder makes it a subject.
    PlanStep::Kind writeStepKind(const std::filesystem::path& url, const StoredPath& stored);
    void checkOutdatedVisible(const std::filesystem::path& url) const;
    Query makeQuery(const std::filesystem::path& url) const;
    // `comparedKey` of a text that is already canonical (standardised and folded).
    static std::string keyOf(std::string canonical);
    // The same key, borrowed from `canonical` when it is its own key, else kept in `spare`.
    static std::string_view keyOf(const std::string& canonical, std::string& spare);
    // The canonical text of `resolve(path)`, made without building a path.
    std::string resolvedText(const StoredPath& path) const;

    // The commands without the outdated-context check.
    void planDirectory(const std::filesystem::path& url);
    void planWrite(const std::filesystem::path& url, std::optional<std::vector<std::uint8_t>> data,
                   std::optional<std::uint16_t> permissions = std::nullopt);
    bool samePermissions(std::optional<std::uint16_t> permissions, const std::filesystem::path& url,
                         std::uint16_t mask) const;
    void planMove(const std::filesystem::path& source, const std::filesystem::path& target);
    void planMerge(const std::filesystem::path& source, const std::filesystem::path& target,
                   bool acceptingIdentical);
    // Whether `url` will be a folder after the planned steps.
    bool projectsFolder(const std::filesystem::path& url) const;
    void planCopy(const std::filesystem::path& source, const std::filesystem::path& destination);
    // `planCopy` with the present projection of `source` and, for one on disk, what stands
    // there if already known, and the regular file there if already open. `folderPlanned`:
    // the folder of `destination` has been planned (planDirectory) already.
    void planCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                  Projection projection, std::optional<storage::FileStatus> info,
                  std::optional<PlanFiles::OpenedFile> opened = std::nullopt,
                  bool folderPlanned = false);
    // Plans writing `content` at `destination` (located as `found`, already checked), and
    // its folder unless `folderPlanned`.
    void copyBody(StepContent content, const std::filesystem::path& destination,
                  const Located& found, std::optional<std::uint16_t> sourceMode,
                  bool folderPlanned = false);
    void copyDirectory(const std::filesystem::path& source,
                       const std::filesystem::path& destination);
    std::optional<std::uint16_t> projectedMode(const std::filesystem::path& url) const;
    std::optional<std::vector<std::uint8_t>> projectedData(const std::filesystem::path& url) const;
    StepIdentity projectedIdentity(const std::filesystem::path& url) const;

    // The newest step before `limit` that can decide what `key` is: one at `key` itself, or
    // one that decides for everything below an ancestor of it.
    std::optional<std::size_t> previousConcerning(std::string_view key, std::size_t limit) const;
    // The newest step before `limit` whose path or target lies directly in folder `key`.
    std::optional<std::size_t> previousInFolder(std::string_view key, std::size_t limit) const;
    // `query` carried back through a move or copy whose target contains it.
    Query traced(const Query& query, const StepPlace& place) const;

    PlanFiles files_;
    // The memo of the running command. It is no part of the builder's value: a copied or
    // moved builder starts without one (the memo refers to this builder's probes).
    struct MemoSlot {
        std::optional<DiskMemo> memo;
        int depth = 0;
        MemoSlot() = default;
        MemoSlot(const MemoSlot&) {}
        MemoSlot& operator=(const MemoSlot&) { return *this; }
    };
    mutable MemoSlot memo_;

    std::set<std::int64_t> directoryOnly_;
    PlanContext context_;
    ChangePlan plan_;

    std::vector<StepPlace> places_;
    PathTrie<Concern> concerns_;
    // The bases, prepared once: every location is compared with them.
    storage::PathRoot bubblesRoot_, storageRoot_, libraryRoot_;
    std::vector<storage::PathRoot> scopeRoots_;
    std::vector<std::string> scopeKeys_;
    std::filesystem::path bubblesFolder_, packageFolder_, inboxFolder_, storageFolder_;
    std::string bubblesKey_, packageKey_, inboxKey_;
};

// Keeps one memo of the disk for the outermost command that opens a scope.
class PlanBuilder::DiskScope {
public:
    explicit DiskScope(PlanBuilder& builder) : builder_(builder) {
        if (builder_.memo_.depth++ == 0) builder_.memo_.memo.emplace(builder_.files_);
    }
    ~DiskScope() {
        if (--builder_.memo_.depth == 0) builder_.memo_.memo.reset();
    }
    DiskScope(const DiskScope&) = delete;
    DiskScope& operator=(const DiskScope&) = delete;

private:
    PlanBuilder& builder_;
};

}  // namespace velto::core
