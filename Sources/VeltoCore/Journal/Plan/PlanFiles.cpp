#include "VeltoCore/Journal/Plan/PlanFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/BubbleStore/BubbleMarker.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Paths/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

// Whether a regular file can be seen at `url` (links not followed); false on any failure.
bool regularFileAt(const std::filesystem::path& url) {
    try {
        return storage::FileIdentity::stat(*storage::FileSystem::real(), url).isRegular();
    } catch (const storage::StorageError&) {
        return false;
    }
}

std::exception_ptr systemError(int error) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

// Names as Unicode text: compared under canonical equivalence, ordered by the scalar
// values of their composed form (which UTF-8 bytes order the same way).
std::string composed(const std::string& name) {
    return base::isAscii(name) ? name : base::normalizeNFC(name);
}

}  // namespace

void PlanFiles::rethrowConverted(const std::filesystem::path& url) {
    try {
        throw;
    } catch (const storage::StorageError& error) {
        throwCoreError(error, url);
    } catch (const std::system_error&) {
        throw EditorError::io(url, std::current_exception());
    }
}

void PlanFiles::checkedText(const std::filesystem::path& url) {
    const std::string& text = url.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
        !base::isValidUtf8(text)) {
        throw JournalError::unsafePath(url);
    }
    for (const auto& component : url) {
        if (component == "..") throw JournalError::unsafePath(url);
    }
}

void PlanFiles::checked(const std::filesystem::path& url) {
    checkedText(url);
    converting(url, [&] { storage::PathGuard::requireNoSymlinks(url); });
}

std::optional<storage::FileStatus> PlanFiles::info(const std::filesystem::path& url) {
    // The open below refuses a link on every component, and meets a link on the existing
    // part before it can fail for a missing one: it is the link check and the look-up at
    // once, on the one descriptor that is then examined.
    checkedText(url);
    storage::FileSystem& fs = *storage::FileSystem::real();
    int fd = storage::openNoSymlinks(fs, url, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (fd == -ENOENT || fd == -ENOTDIR) return std::nullopt;
        if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -fd);
    }
    storage::UniqueFd owner(fd);
    struct ::statx record {};
    int rc = fs.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, storage::kStatusMask, &record);
    if (rc < 0) throw JournalError::io(url, -rc);
    storage::FileStatus status = storage::FileStatus::from(record);
    if (status.isSymlink()) throw JournalError::unsafePath(url);
    return status;
}

void PlanFiles::requireWritable(const std::filesystem::path& url, const std::filesystem::path& at) {
    converting(at, [&] { storage::Writability::check(*storage::FileSystem::real(), url); });
}

StepIdentity PlanFiles::diskIdentity(const std::filesystem::path& url) {
    auto status = info(url);
    if (!status) throw JournalError::conflict(url);
    StepIdentity identity;
    if (status->isDirectory()) {
        checked(url / BubbleMarker::fileName);
        if (auto marker = BubbleMarker::read(url)) {
            identity.marker = *marker;
            return identity;
        }
    }
    identity.generation = storage::FileIdentity::of(*status);
    return identity;
}

std::vector<std::filesystem::path> PlanFiles::children(const std::filesystem::path& url) {
    storage::FileSystem& fs = *storage::FileSystem::real();
    int fd = storage::openNoSymlinks(fs, url,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (storage::isLinkRefusal(fd)) throw JournalError::unsafePath(url);
        throw EditorError::io(url, systemError(-fd));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        ::close(fd);
        throw EditorError::io(url, systemError(error));
    }
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};

    std::vector<std::pair<std::string, std::string>> names;  // composed, as on disk
    std::unordered_set<std::string> seen;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) throw EditorError::io(url, systemError(errno));
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!base::isValidUtf8(name)) throw JournalError::unsafePath(url / name);
        std::string key = composed(name);
        if (!seen.insert(key).second) throw JournalError::conflict(url / name);
        names.emplace_back(std::move(key), std::move(name));
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::path> result;
    result.reserve(names.size());
    for (auto& [key, name] : names)
        result.push_back(url / name);
    return result;
}

std::string PlanFiles::digest(const std::filesystem::path& url) {
    return converting(
        url, [&] { return storage::ContentHash::sha256File(*storage::FileSystem::real(), url); });
}

bool PlanFiles::sameItem(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string left = storage::PathAlias::fold(storage::PathAlias::standardized(a));
    std::string right = storage::PathAlias::fold(storage::PathAlias::standardized(b));
    std::filesystem::path leftPath(left), rightPath(right);
    if (leftPath.parent_path().native() != rightPath.parent_path().native()) return false;
    if (!base::equalIgnoringCaseAndNormalization(leftPath.filename().native(),
                                                 rightPath.filename().native())) {
        return false;
    }
    return storage::FileIdentity::sameItem(*storage::FileSystem::real(), a, b);
}

PlanFiles::RegularFile::~RegularFile() {
    if (fd >= 0) ::close(fd);
}

PlanFiles::RegularFile PlanFiles::openRegularFile(const std::filesystem::path& url) {
    storage::FileSystem& fs = *storage::FileSystem::real();
    int fd = storage::openNoSymlinks(fs, url, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        int error = -fd;
        if (error == ENOENT || error == ENOTDIR) throw JournalError::conflict(url);
        if (storage::isLinkRefusal(fd)) {
            // A link on the folders above makes the location unsafe; the item itself being
            // a link only means it is not the regular file the plan expects.
            try {
                storage::PathGuard::requireNoSymlinks(url.parent_path());
            } catch (const storage::StorageError& failure) {
                if (failure.kind() == storage::StorageError::Kind::symbolicLink) {
                    throw JournalError::unsafePath(url.parent_path());
                }
            }
            throw JournalError::conflict(url);
        }
        if (!regularFileAt(url)) throw JournalError::conflict(url);
        throw JournalError::io(url, error);
    }
    RegularFile file(fd, 0);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw JournalError::io(url, errno);
    if (!S_ISREG(status.st_mode)) throw JournalError::conflict(url);
    file.size = static_cast<std::int64_t>(status.st_size);
    return file;
}

}  // namespace velto::core
