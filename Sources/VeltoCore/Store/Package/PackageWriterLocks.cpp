#include "VeltoCore/Store/Package/PackageWriterLocks.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/Package/PackageFormatGate.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraries = "libraries";
constexpr const char* kJournal = "journal";

// The names in `folder`, hidden ones included, sorted by their bytes so that every holder
// takes the locks of one folder in the same order.
std::vector<std::string> entryNames(storage::FileSystem& fs, const fs::path& folder) {
    auto opened = storage::DirectoryHandle::open(fs, folder);
    if (!opened) {
        if (storage::isLinkRefusal(opened.error())) throw JournalError::unsafePath(folder);
        throw JournalError::io(folder, -opened.error());
    }
    std::vector<std::string> names;
    const int listed = storage::NameResolver::forEachEntry(
        fs, opened->fd(), [&](std::string_view name) { names.emplace_back(name); });
    if (listed < 0) throw JournalError::io(folder, -listed);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

PackageWriterLocks::PackageWriterLocks(const std::vector<fs::path>& parents,
                                       std::shared_ptr<storage::FileSystem> fileSystem) {
    storage::FileSystem& fs = *fileSystem;
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
    try {
        for (const fs::path& parent : parents) {
            const fs::path libraries = parent / kLibraries;
            if (!PackageFormatGate::isPresent(fs, libraries)) continue;
            for (const std::string& name : entryNames(fs, libraries)) {
                const fs::path storageFolder = libraries / name;
                // Gone since the listing: nothing there to lock.
                const auto status = PackageFormatGate::presentStatus(fs, storageFolder);
                if (!status || !status->isDirectory()) continue;
                if (!visited.emplace(status->device, status->inode).second) continue;

                const fs::path journal = storageFolder / kJournal;
                if (!PackageFormatGate::isPresent(fs, journal)) continue;
                const fs::path lockFile = journal / JournalDirectory::writerLockName;
                StorageFiles::requireNoSymlinks(fs, lockFile);
                try {
                    locks_.push_back(storage::ExclusiveLock::acquire(lockFile, fileSystem));
                } catch (const storage::StorageError& error) {
                    throwCoreError(error, lockFile);
                }
            }
        }
    } catch (...) {
        releaseAll();
        throw;
    }
}

PackageWriterLocks::~PackageWriterLocks() {
    releaseAll();
}

void PackageWriterLocks::releaseAll() noexcept {
    for (const auto& lock : locks_)
        lock->release();
    locks_.clear();
}

}  // namespace velto::core
