#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

// What stands at a location, links not followed; nothing when the path leads nowhere.
std::optional<storage::FileStatus> statusAt(const fs::path& url) {
    try {
        return storage::FileIdentity::stat(*storage::FileSystem::real(), url);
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

// The UUID in a folder's ".velto-id", or nothing when the folder has no readable marker
// (none, not a regular file, not a UUID). The marker is read through a descriptor that
// refuses links and never blocks.
std::optional<base::Uuid> markerIn(const fs::path& folder) {
    fs::path marker = folder / ".velto-id";
    storage::FileSystem& system = *storage::FileSystem::real();
    int fd = storage::openNoSymlinks(system, marker, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (fd == -ENOENT || fd == -ENOTDIR || storage::isLinkRefusal(fd)) return std::nullopt;
        throw JournalError::io(marker, -fd);
    }
    storage::UniqueFd file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw JournalError::io(marker, errno);
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    // A marker holds one UUID and some white space; anything longer is not a marker.
    std::array<char, 256> buffer{};
    std::size_t have = 0;
    while (have < buffer.size()) {
        ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw JournalError::io(marker, errno);
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    std::string_view text(buffer.data(), have);
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return base::Uuid::parse(text);
}

bool fileHasDigest(const fs::path& url, const storage::FileStatus& status,
                   const std::string& sha256) {
    if (!status.isRegular()) return false;
    try {
        return storage::ContentHash::sha256File(*storage::FileSystem::real(), url) == sha256;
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

bool StepIdentity::matches(const fs::path& url, const TreeMatcher& treeMatches) const {
    std::optional<storage::FileStatus> status = statusAt(url);
    if (!status || status->isSymlink()) return false;
    if (marker) return status->isDirectory() && markerIn(url) == marker;
    if (generation) return storage::FileIdentity::of(*status) == *generation;
    if (tree) return status->isDirectory() && treeMatches && treeMatches(url, *tree);
    if (sha256) return fileHasDigest(url, *status, *sha256);
    return false;
}

bool PlanPrecondition::holds(const fs::path& url,
                             const StepIdentity::TreeMatcher& treeMatches) const {
    if (identity) return identity->matches(url, treeMatches);
    std::optional<storage::FileStatus> status = statusAt(url);
    if (!sha256) return !status.has_value();
    return status && fileHasDigest(url, *status, *sha256);
}

}  // namespace velto::core
