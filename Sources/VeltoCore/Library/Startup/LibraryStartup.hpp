#pragma once

// The fixed sequence that brings an opened library to a consistent, watched and freshly
// scanned state before anything shows it. Its order matters: nothing is written before the
// root has been read; the record journal settles what an earlier run left unfinished before
// the built-in content runs its own change; the built-in content is in place before watching
// starts and the tree is read, so the first tree already shows it. A failed built-in check
// never keeps the library from opening: it becomes the tree's last warning.

#include <filesystem>
#include <functional>
#include <memory>

#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class BubbleStore;
class LibraryIndex;
class SettingsStore;

namespace LibraryStartup {

// The gate label of the whole sequence.
inline constexpr const char* kReconcileLabel = "reconcile";
// The start of the warning of a built-in check that failed.
inline constexpr const char* kBuiltinWarning = "内置检查未完成：";

// Installs or updates the built-in content of the library at `root`, leaving the index
// alone. The application's is a BuiltinInstaller with the settings and no resources.
using InstallBuiltins =
    std::function<void(const std::filesystem::path& root, SettingsStore& settings,
                       const std::shared_ptr<BubbleStore>& store)>;

// Returns when the library folder `url` can be listed (on a task of its own). Throws
// LibraryError::rootNotFound, the folder's LibraryAccessFailure, or LibraryError::unreadable.
void readRoot(storage::FileSystem& files, const std::filesystem::path& url);

// Opens the library at `root` (already resolved), inside the store's gate entry
// "reconcile": reads the root (an access failure is handed to `index` before it is thrown),
// prepares the library's record journal, installs the built-in content, starts `index`
// watching and reads the tree through it. Answers that tree, with the failed built-in check
// as its last warning, published through `index`, when there was one. Throws the gate's
// refusal, base::CancellationError when the calling task is cancelled, and the errors of the
// root's read, the journal's preparation and the tree's read; an empty `install` is the
// application's.
LibraryTree reconcile(const std::filesystem::path& root, LibraryIndex& index,
                      SettingsStore& settings, const std::shared_ptr<BubbleStore>& store,
                      const InstallBuiltins& install = {});

}  // namespace LibraryStartup

}  // namespace velto::core
