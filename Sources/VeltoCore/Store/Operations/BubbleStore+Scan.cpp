#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryAccessProbe.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// Whether the folder at `root` is no longer the one `journal` opened: removed, or removed and
// made again. A folder that cannot be examined for another reason counts as the same.
bool replaced(storage::FileSystem& files, const ChangeJournal& journal, const fs::path& root) {
    const auto& trusted = journal.paths().root.trusted();
    if (!trusted) return false;
    struct ::statx opened {};
    struct ::statx now {};
    if (files.statx(trusted->fd(), "", AT_EMPTY_PATH, STATX_INO, &opened) < 0) return false;
    const int rc = files.statx(AT_FDCWD, root.c_str(), 0, STATX_INO, &now);
    if (rc == -ENOENT || rc == -ENOTDIR) return true;
    if (rc < 0) return false;
    return opened.stx_ino != now.stx_ino || opened.stx_dev_major != now.stx_dev_major ||
           opened.stx_dev_minor != now.stx_dev_minor;
}

}  // namespace

LibraryTree BubbleStore::scan(const fs::path& root, int depth) {
    return setup_.gate->withEntry("scan", [&] {
        const bool held = prepareJournal(root);
        counters_->countScan();
        // While another process holds the library's journal this one only reads: it migrates
        // nothing and does not keep the tree for the path references, which that process
        // maintains.
        if (!held) return scanLibrary(root, depth);
        // Before the tree is read, so that no tree shows the old hidden inbox data it moves.
        cleanupLegacyInbox(root);
        std::unordered_set<base::Uuid> active;
        {
            std::lock_guard lock(mutex_);
            active.insert(activeBubbles_.begin(), activeBubbles_.end());
        }
        const std::shared_ptr<ChangeJournal> library = journal(root);
        auto entered = library->enter();
        return library->readTree(entered, depth, std::move(active));
    });
}

std::shared_ptr<ChangeJournal> BubbleStore::openedJournal(const fs::path& root) {
    storage::FileSystem& files = *setup_.environment.fileSystem;
    std::shared_ptr<ChangeJournal> opened;
    try {
        opened = journal(root);
    } catch (...) {
        // The journal opens the library folder first; a library that is not there is told
        // as such, not as the file error of that opening.
        if (!LibraryRootProbe::exists(files, root)) throw LibraryError::rootNotFound(root);
        throw;
    }
    if (!replaced(files, *opened, root)) return opened;
    // The journal reaches the library through the folder it opened: once that folder was
    // removed, it would go on reading the removed folder, never the one now at its place.
    {
        auto held = opened->enter();
        opened->retire(held);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto found = journals_.begin(); found != journals_.end(); ++found) {
            if (found->second != opened) continue;
            journals_.erase(found);
            break;
        }
    }
    try {
        return journal(root);
    } catch (...) {
        if (!LibraryRootProbe::exists(files, root)) throw LibraryError::rootNotFound(root);
        throw;
    }
}

bool BubbleStore::prepareJournal(const fs::path& root) {
    return setup_.gate->withEntry("prepareJournal", [&] {
        const std::shared_ptr<ChangeJournal> prepared = openedJournal(root);
        try {
            auto held = prepared->enter();
            prepared->recover(held);
            return true;
        } catch (const JournalError& error) {
            // The other process settles what it left unfinished; reading meanwhile repairs
            // nothing, so it cannot disturb it.
            if (error.kind() != JournalError::Kind::busy) throw;
            return false;
        }
    });
}

}  // namespace velto::core
