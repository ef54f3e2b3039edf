#include <cerrno>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// The UUID in a folder's marker, for matching: a damaged marker, or one that is not text,
// names no Bubble, so it matches no identity; a marker that cannot be read is the
// journal's I/O failure.
std::optional<base::Uuid> markerIn(const JournalItem& folder) {
    try {
        return folder.marker();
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
        throw JournalError::io(folder.url() / BubbleMarker::fileName, error.posixError());
    }
}

bool fileHasDigest(const JournalItem& item, const std::string& sha256) {
    return item.status().isRegular() && item.digest() == sha256;
}

}  // namespace

bool StepIdentity::matches(storage::FileSystem& files, const fs::path& url,
                           const TreeMatcher& treeMatches) const {
    // The marker and the content are read through the item examined here.
    const bool content = marker || (!generation && !tree && sha256);
    const JournalItem item = JournalItem::at(
        url, files, content ? JournalItem::Access::content : JournalItem::Access::status);
    if (!item.exists() || item.status().isSymlink()) return false;
    const storage::FileStatus& status = item.status();
    if (marker) return status.isDirectory() && markerIn(item) == marker;
    if (generation) return storage::FileIdentity::of(status) == *generation;
    if (tree) return status.isDirectory() && treeMatches && treeMatches(url, *tree);
    if (sha256) return fileHasDigest(item, *sha256);
    return false;
}

bool PlanPrecondition::holds(storage::FileSystem& files, const fs::path& url,
                             const StepIdentity::TreeMatcher& treeMatches) const {
    if (identity) return identity->matches(files, url, treeMatches);
    const JournalItem item = JournalItem::at(
        url, files, sha256 ? JournalItem::Access::content : JournalItem::Access::status);
    if (!sha256) return !item.exists();
    return item.exists() && !item.status().isSymlink() && fileHasDigest(item, *sha256);
}

}  // namespace velto::core
