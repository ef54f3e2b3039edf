#include "VeltoCore/Journal/JournalPaths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

using storage::PathAlias;
using storage::PathAliasTable;
using storage::PathRoot;
using storage::StorageError;

// Records may carry paths written on a system where "/var" and "/tmp" are links into
// "/private", so both spellings are one place for the comparisons here.
const PathAliasTable& folding() {
    return PathAliasTable::macOS();
}

bool lies(const std::string& canonicalPath, const std::filesystem::path& folder) {
    return PathRoot(folder, folding()).below(canonicalPath).has_value();
}

}  // namespace

std::string JournalPaths::canonical(const std::filesystem::path& url) {
    return base::normalizeNFC(PathAlias::canonical(url.native(), folding()));
}

JournalPaths::JournalPaths(storage::LibraryRoot root, StoreFiles store,
                           std::vector<std::filesystem::path> trashRoots,
                           std::shared_ptr<JournalDirectory> location)
    : root(std::move(root)),
      store(std::move(store)),
      trashRoots(std::move(trashRoots)),
      location(std::move(location)) {}

void JournalPaths::checked(const std::filesystem::path& url,
                           const std::vector<base::Uuid>& subjects) const {
    if (!url.is_absolute() || storage::hasParentComponent(url.native())) {
        throw JournalError::unsafePath(url);
    }
    const std::string p = PathAlias::canonical(url.native(), folding());

    const std::filesystem::path journal = PathAlias::standardized(location->location());
    bool allowed = lies(p, root.url()) || lies(p, journal.parent_path()) ||
                   std::ranges::any_of(accessRoots, [&](const auto& r) { return lies(p, r); });
    if (!allowed) {
        // The internal folder of a subject, and anything in it.
        if (auto offset = PathRoot(store.root(), folding()).below(p)) {
            auto parts = PathAlias::components(std::string_view(p).substr(*offset));
            if (!parts.empty()) {
                const auto uuid = base::Uuid::parse(parts.front());
                allowed = uuid && uuid->lowercaseString() == parts.front() &&
                          std::ranges::find(subjects, *uuid) != subjects.end();
            }
        }
    }
    if (!allowed) throw JournalError::unsafePath(url);
    noLinks(*store.environment().fileSystem, url);
}

void JournalPaths::checkTrashDestination(const std::filesystem::path& url) const {
    if (!url.is_absolute() || storage::hasParentComponent(url.native()) ||
        PathAlias::standardized(url) == "/") {
        throw JournalError::unsafePath(url);
    }
    try {
        storage::PathGuard::validateTrashReceipt(url, trashRoots, ::getuid(),
                                                 *store.environment().fileSystem);
    } catch (const StorageError&) {
        throw JournalError::unsafePath(url);
    }
}

void JournalPaths::noLinks(storage::FileSystem& fs, const std::filesystem::path& url) {
    JournalTestHooks::consultReading(url);
    try {
        storage::PathGuard::requireNoSymlinks(fs, url);
    } catch (const StorageError& error) {
        switch (error.kind()) {
            case StorageError::Kind::symbolicLink:
            case StorageError::Kind::invalidRelativePath:
                throw JournalError::unsafePath(url);
            default:
                throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
        }
    }
}

}  // namespace velto::core
