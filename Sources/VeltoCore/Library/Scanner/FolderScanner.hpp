#pragma once

// Reads a library folder into its tree of Bubbles and decides which identity each Bubble
// folder carries.
//
// A folder is a Bubble when it holds the settings folder ".bubble" of the older layout, the
// identity marker ".velto-id" or is an OBJ folder (its name's first character is "🔴" and it
// holds "_说明.md"). Below a Bubble, its Bubble sub-folders are its children, and OBJ folders
// found through up to `maxTransparentDepth` levels of plain folders are lifted to be its
// children too. Symbolic links are never followed, whatever they point to; folders whose
// name begins with "." are not searched (except ".bubble", which is the settings folder).
//
// A scanner runs in one of two modes, fixed when it is made. With a repair hook, every
// repair the library needs is put to the hook as a finding and the hook answers (folders
// without a marker are migrated, OBJ folders get their identity from the scanner itself,
// copied identities are resolved, internal data is checked, origin records are refreshed and
// the internal folders whose Bubble has gone are marked orphaned). Without one the scan is
// read-only: it writes nothing and fails with JournalError::busy where a repair would be
// needed.
//
// Listings are sorted by name, so which of two folders with one identity keeps it does not
// depend on the order the file system lists them in; of two sibling folders whose names are
// one name in two Unicode spellings only the first (the composed spelling) is searched, and
// the other is left out with a warning.
//
// A scanner serves one scan on one task: every folder is listed at most once and the listing
// kept for the scanner's life; cancellation of the task is honoured before every listing.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Library/ScanRepairing.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class FolderScanner {
public:
    // One folder as listed.
    struct Folder {
        std::filesystem::path url;
        // Below the library root, names joined by "/"; empty for the root itself. It becomes
        // the id of a Bubble.
        std::string relativePath;
        // The sub-folders that may be searched, sorted by name.
        std::vector<std::filesystem::path> directories;
        // Every entry that is neither a folder nor a symbolic link, hidden ones included,
        // keyed by its name in Unicode's composed form.
        std::unordered_map<std::string, std::filesystem::path> files;
        // The ".bubble" folder, when there is one.
        std::optional<std::filesystem::path> settingsURL;

        std::string name() const;
        bool isOBJ() const;
        bool isBubble() const;
    };

    // The library's root order settings, "library.json" in its storage folder: the folder
    // names of top-level Bubbles in display order.
    struct LibrarySettings {
        std::optional<std::vector<std::string>> order;

        // An object whose "order", when present and not null, is an array of strings; other
        // keys are ignored. Throws base::JsonError for anything else.
        static LibrarySettings decode(std::string_view text);
    };

    using Candidates = std::pair<Folder, std::vector<Folder>>;

    // `root` is resolved to the canonical library folder; a negative depth counts as 0.
    // Without `repairs` the scan is read-only.
    FolderScanner(const std::filesystem::path& root, int maxTransparentDepth,
                  std::shared_ptr<ScanRepairing> repairs,
                  std::unordered_set<base::Uuid> skippingSessionLogs, BubbleStorage storage,
                  std::shared_ptr<StoreCounters> counters, storage::StorageEnvironment environment);

    // The whole library. Throws the Bubble storage's error for an unusable internal root,
    // LibraryError::rootNotFound for a root that is missing or no folder,
    // LibraryError::unreadable for a folder that cannot be listed, base::CancellationError,
    // the marker reader's errors for a damaged or unreadable marker, the origin record's
    // errors, JournalError::busy in a read-only scan that meets a folder needing repair, and
    // the hook's failures other than those of a damage check or a duplicate's resolution.
    // Nothing done before a failure is undone.
    LibraryTree readTree();

    // The tree after a change to part of the library, made from `previous` by reading only
    // what changed: the folders of `subtrees`, each read again as a whole (the library folder
    // itself and folders outside it are passed over), the internal records of the Bubbles of
    // `metadata`, and the library's "library.json" when `rootChanged` or a top-level folder
    // is read again. The Bubbles of `removed` leave the tree; everything else is carried over
    // as it was. A changed folder that vanished or is reached through a link or a file leaves
    // the tree; one whose place in the tree depends on the folders around it (it became or
    // stopped being a Bubble with OBJ folders below, or lies below plain folders) is read
    // again together with the Bubble that holds it. With `orphanRemoved`, the internal data
    // of Bubbles that left the tree, and whose identity no Bubble of the new tree carries,
    // is stamped as orphaned. Throws what reading a changed folder throws; a previous tree
    // is never changed.
    LibraryTree refresh(const LibraryTree& previous,
                        const std::set<std::filesystem::path>& subtrees,
                        const std::unordered_set<BubbleID>& removed,
                        const std::unordered_set<BubbleID>& metadata, bool rootChanged,
                        bool orphanRemoved);

    // The listing of the folder `url`, made on the first call for it (later calls return it
    // unchanged, its relative path included). LibraryError::unreadable when it cannot be
    // listed, base::CancellationError when the task was cancelled.
    const Folder& folder(const std::filesystem::path& url, const std::string& relativePath);
    // The folders that may become children of `folder`: its Bubble sub-folders when
    // `transparentDepth` is 0, and the OBJ folders below plain sub-folders down to the
    // maximum depth. A plain folder named "_…" or "🔴…" is not searched, nor "白板" inside a
    // Bubble of the older layout that is no OBJ folder.
    std::vector<Folder> childFolders(const Folder& folder, int transparentDepth);

    // With a hook: puts every folder of `pairs` (each top folder with its candidate
    // children, and below them) that has no marker and is no OBJ folder to the hook as one
    // batch of migrations, which must be answered `done`. Without a hook it does nothing.
    void prepareIdentities(const std::vector<Candidates>& pairs);
    // One Bubble with its subtree; nothing when the folder is left out (with everything
    // below it). Children are the given candidates, or else the folder's own.
    std::optional<Bubble> bubble(const Folder& folder, const std::optional<BubbleID>& parentID,
                                 int depth, bool inheritedHidden,
                                 const std::optional<std::vector<Folder>>& childFolders);
    // The folder's identity; nothing when the folder is to be left out.
    std::optional<base::Uuid> identity(const Folder& folder);
    // The damage check of one Bubble, at most once per identity and scan. A failure other
    // than a simulated process end is noted as a failed repair and the scan goes on.
    void repairIfNeeded(const base::Uuid& uuid, const std::filesystem::path& folder);
    // Puts `finding` to the hook, which must answer `done`; nothing without a hook.
    void resolveExpectingDone(const ScanFinding& finding);

    // A Bubble's settings: the defaults when there is no file; a file that cannot be read or
    // decoded adds a warning and gives the defaults. Never fails.
    BubbleMeta readMeta(const std::optional<std::filesystem::path>& url);
    // The library's root order settings; asks the hook first to move older settings into
    // place. A missing file has no order; a damaged file, or a failed move whose error is no
    // JournalError, adds a warning and has no order.
    LibrarySettings librarySettings(const Folder& root);
    // Appends the warning for a setting that could not be used: the library error badMeta's
    // message for `url` and `error`.
    void recordBadMeta(const std::filesystem::path& url, std::exception_ptr error);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    int maxTransparentDepth() const { return maxTransparentDepth_; }
    const std::vector<LibraryWarning>& warnings() const { return warnings_; }
    // The identities given to folders so far in this scan.
    const std::unordered_set<base::Uuid>& seen() const { return seen_; }
    // The Bubbles whose repair failed in this scan.
    const std::unordered_set<base::Uuid>& failedRepairs() const { return failedRepairs_; }
    // How many folders were listed so far (each at most once).
    std::size_t listings() const { return folders_.size(); }

private:
    // The Bubble's origin record; nothing when it has none, or when it cannot be read and
    // the Bubble's repair failed in this scan (otherwise the error is thrown).
    std::optional<BubbleOrigin> readableOrigin(const base::Uuid& uuid);
    // Notes a failed repair: the Bubble's origin record is neither refreshed nor required
    // from now on, a warning is added, and the hook hears of it.
    void noteRepairFailure(const base::Uuid& uuid, const std::filesystem::path& at,
                           std::exception_ptr error);
    // Gives an OBJ folder without a marker a new identity: its internal folder (the copy of
    // its ".bubble" folder when it has one), accepted into the integrity baselines, and its
    // marker. What was made is removed again when a step fails.
    base::Uuid giveOBJIdentity(const Folder& folder);
    // Whether the folder's origin record names another existing folder that carries `uuid`.
    bool namesAnotherOwner(const Folder& folder, const base::Uuid& uuid,
                           const std::optional<BubbleOrigin>& origin);
    BubbleOrigin::Time now() const;

    std::shared_ptr<ScanRepairing> repairs_;
    std::unordered_set<base::Uuid> skippingSessionLogs_;
    std::unordered_set<base::Uuid> failedRepairs_;
    std::unordered_set<base::Uuid> checkedRepairs_;
    BubbleStorage storage_;
    std::shared_ptr<StoreCounters> counters_;
    storage::StorageEnvironment environment_;
    std::unordered_set<base::Uuid> seen_;
    std::unordered_map<base::Uuid, BubbleOrigin> origins_;
    storage::LibraryRoot root_;
    std::filesystem::path rootURL_;
    int maxTransparentDepth_ = 0;
    std::unordered_map<std::string, Folder> folders_;
    std::vector<LibraryWarning> warnings_;
};

}  // namespace velto::core
