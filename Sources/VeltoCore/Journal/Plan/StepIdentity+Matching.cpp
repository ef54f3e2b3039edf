#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

// What stands at a location, links not followed; nothing when the path leads nowhere.
std::optional<storage::FileStatus> statusAt(storage::FileSystem& files, const fs::path& url) {
    try {
        return storage::FileIdentity::stat(files, url);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) {
            storage::FileStatus link;
            link.mode = S_IFLNK;
            return link;
        }
        if (error.kind() == StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR)) {
            return std::nullopt;
        }
        throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
    }
}

// The UUID in a folder's marker, for matching: a damaged marker, or one that is not text,
// names no Bubble, so it matches no identity; a marker that cannot be read is the
// journal's I/O failure.
std::optional<base::Uuid> markerIn(storage::FileSystem& files, const fs::path& folder) {
    try {
        return BubbleMarker::read(folder, files);
    } catch (const BubbleStoreError& error) {
        if (error.kind() == BubbleStoreError::Kind::invalidMarker) return std::nullopt;
        int number = EIO;
        if (error.underlying()) {
            try {
                std::rethrow_exception(error.underlying());
            } catch (const std::system_error& cause) {
                number = cause.code().value();
            } catch (...) {
            }
        }
        throw JournalError::io(error.url(), number);
    } catch (const base::FileError& error) {
        if (error.code() == base::FileErrorCode::readInapplicableStringEncoding) {
            return std::nullopt;
        }
        throw JournalError::io(folder / BubbleMarker::fileName, error.posixError());
    }
}

bool fileHasDigest(storage::FileSystem& files, const fs::path& url,
                   const storage::FileStatus& status, const std::string& sha256) {
    if (!status.isRegular()) return false;
    try {
        return storage::ContentHash::sha256File(files, url) == sha256;
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) throw JournalError::unsafePath(url);
        // Replaced by something else between the status and the read.
        if (error.kind() == StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == EINVAL)) {
            return false;
        }
        throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
    }
}

}  // namespace

bool StepIdentity::matches(storage::FileSystem& files, const fs::path& url,
                           const TreeMatcher& treeMatches) const {
    std::optional<storage::FileStatus> status = statusAt(files, url);
    if (!status || status->isSymlink()) return false;
    if (marker) return status->isDirectory() && markerIn(files, url) == marker;
    if (generation) return storage::FileIdentity::of(*status) == *generation;
    if (tree) return status->isDirectory() && treeMatches && treeMatches(url, *tree);
    if (sha256) return fileHasDigest(files, url, *status, *sha256);
    return false;
}

bool PlanPrecondition::holds(storage::FileSystem& files, const fs::path& url,
                             const StepIdentity::TreeMatcher& treeMatches) const {
    if (identity) return identity->matches(files, url, treeMatches);
    std::optional<storage::FileStatus> status = statusAt(files, url);
    if (!sha256) return !status.has_value();
    return status && fileHasDigest(files, url, *status, *sha256);
}

}  // namespace velto::core
