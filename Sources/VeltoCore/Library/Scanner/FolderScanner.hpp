#pragma once

// Reads a library folder into its tree of Bubbles. Still to grow: the identity decisions,
// repairs, settings and ordering of the full scan come later.
//
// A folder is a Bubble when it holds the settings folder ".bubble", the identity marker
// ".velto-id" or is an OBJ folder (its name begins with "🔴" and it holds "_说明.md"). Below
// a Bubble, its Bubble sub-folders are its children, and OBJ folders found through up to
// `maxTransparentDepth` levels of plain folders are lifted to be its children too. Symbolic
// links are never followed, whatever they point to; other folders whose name begins with "."
// are not searched.
//
// A Bubble takes its identity from its marker. One whose marker is missing or cannot be
// read, and one whose identity an earlier folder of the scan already carries, is left out
// with everything below it, and a warning says why; nothing is put to the repair hook yet.
//
// A scanner serves one scan on one thread: every folder is listed at most once and the
// listing kept for the scanner's life. Nothing is written.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Library/ScanRepairing.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class FolderScanner {
public:
    // One folder as listed.
    struct Folder {
        std::filesystem::path url;
        // Below the library root, names joined by "/"; empty for the root itself.
        std::string relativePath;
        // The sub-folders that may be searched, in listing order.
        std::vector<std::filesystem::path> directories;
        // Every entry that is neither a folder nor a symbolic link, hidden ones included.
        std::map<std::string, std::filesystem::path> files;
        // The ".bubble" folder, when there is one.
        std::optional<std::filesystem::path> settingsURL;

        bool isOBJ() const;
        bool isBubble() const;
    };

    // `root` is resolved to the canonical library folder; a negative depth counts as 0.
    // Without `repairs` the scan is read-only.
    FolderScanner(const std::filesystem::path& root, int maxTransparentDepth,
                  std::shared_ptr<ScanRepairing> repairs,
                  std::unordered_set<base::Uuid> skippingSessionLogs, BubbleStorage storage,
                  std::shared_ptr<StoreCounters> counters, storage::StorageEnvironment environment);

    // The whole library. LibraryError::rootNotFound for a root that is missing or no folder,
    // LibraryError::unreadable for a folder that cannot be listed, the Bubble storage's error
    // for an unusable internal root.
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

    // The listing of the folder `url`, made on the first call for it.
    const Folder& folder(const std::filesystem::path& url, const std::string& relativePath);
    // The folders that may become children of `folder`: its Bubble sub-folders when
    // `transparentDepth` is 0, and the OBJ folders below plain sub-folders down to the
    // maximum depth.
    std::vector<Folder> childFolders(const Folder& folder, int transparentDepth);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    int maxTransparentDepth() const { return maxTransparentDepth_; }
    const std::vector<LibraryWarning>& warnings() const { return warnings_; }

private:
    std::optional<Bubble> bubble(const Folder& folder, const std::optional<BubbleID>& parentID,
                                 int depth, bool inheritedHidden,
                                 const std::optional<std::vector<Folder>>& childFolders);
    // The folder's identity; nothing, with a warning, when it is to be left out.
    std::optional<base::Uuid> identity(const Folder& folder);

    std::shared_ptr<ScanRepairing> repairs_;
    std::unordered_set<base::Uuid> skippingSessionLogs_;
    BubbleStorage storage_;
    std::shared_ptr<StoreCounters> counters_;
    storage::StorageEnvironment environment_;
    // The identities given to folders in this scan, each with its folder.
    std::unordered_map<base::Uuid, std::filesystem::path> seen_;
    std::filesystem::path rootURL_;
    int maxTransparentDepth_ = 0;
    std::map<std::string, Folder> folders_;
    std::vector<LibraryWarning> warnings_;
};

}  // namespace velto::core
