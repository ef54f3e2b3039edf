#include "VeltoCore/Index/FileEventSnapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Index/FileEventScope.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr unsigned kStatMask = STATX_TYPE | STATX_MTIME | STATX_SIZE;

[[noreturn]] void throwUnreadable(const std::string& path, int posixError) {
    throw LibraryError::unreadable(fs::path(path),
                                   std::make_exception_ptr(base::FileError::fromErrno(
                                       posixError, base::FileOperation::read, path)));
}

bool vanished(int negatedErrno) {
    return negatedErrno == -ENOENT || negatedErrno == -ENOTDIR;
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

FileEventSnapshot::Stamp fileStamp(const struct ::statx& status) {
    FileEventSnapshot::Stamp stamp;
    stamp.modified = static_cast<std::int64_t>(status.stx_mtime.tv_sec) * 1'000'000'000 +
                     status.stx_mtime.tv_nsec;
    stamp.size = status.stx_size;
    return stamp;
}

class Walk {
public:
    Walk(storage::FileSystem& fs,
         std::unordered_map<std::string, FileEventSnapshot::Stamp>& entries,
         std::vector<FileEventSnapshot::Unreadable>& unreadable, const FileEventSnapshot* previous)
        : fs_(fs), entries_(entries), unreadable_(unreadable), previous_(previous) {}

    void top(const std::string& path, FileEventScope scope) {
        struct ::statx status {};
        int rc = fs_.statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatMask, &status);
        if (vanished(rc)) return;
        if (rc < 0) throwUnreadable(path, -rc);
        const mode_t type = status.stx_mode & S_IFMT;
        if (type == S_IFLNK) return;
        if (type != S_IFDIR) {
            if (FileEventScopes::recordsFolders(scope)) entries_[path] = fileStamp(status);
            return;
        }
        const int fd = fs_.openat(AT_FDCWD, path.c_str(), kFolderFlags, 0);
        if (vanished(fd) || fd == -ELOOP) return;
        if (fd < 0) throwUnreadable(path, -fd);
        folder(storage::UniqueFd(fs_, fd), path, scope, true);
    }

private:
    struct Pending {
        std::string name;
        FileEventScope scope;
    };

    void folder(storage::UniqueFd fd, const std::string& path, FileEventScope scope, bool isTop) {
        if (FileEventScopes::recordsFolders(scope))
            entries_[path] = FileEventSnapshot::Stamp{true, {}, {}};
        std::vector<Pending> folders;
        int failure = 0;
        const int rc = storage::NameResolver::forEachEntry(
            fs_, fd.get(), [&](std::string_view name, unsigned char type) {
                if (failure != 0) return;
                if (type == DT_LNK) return;
                if (type == DT_DIR) {
                    if (auto inner = FileEventScopes::child(scope, name)) {
                        folders.push_back(Pending{std::string(name), *inner});
                    }
                    return;
                }
                if (type != DT_UNKNOWN && !FileEventScopes::recordsFile(scope, name)) return;
                const std::string name0(name);
                struct ::statx status {};
                const int got =
                    fs_.statx(fd.get(), name0.c_str(), AT_SYMLINK_NOFOLLOW, kStatMask, &status);
                if (vanished(got)) return;
                if (got < 0) {
                    failure = got;
                    failedPath_ = joined(path, name);
                    return;
                }
                const mode_t kind = status.stx_mode & S_IFMT;
                if (kind == S_IFDIR) {
                    if (auto inner = FileEventScopes::child(scope, name)) {
                        folders.push_back(Pending{std::string(name), *inner});
                    }
                } else if (kind != S_IFLNK && FileEventScopes::recordsFile(scope, name)) {
                    entries_[joined(path, name)] = fileStamp(status);
                }
            });
        if (failure != 0) throwUnreadable(failedPath_, -failure);
        if (rc < 0 && !vanished(rc)) {
            if (isTop) throwUnreadable(path, -rc);
            keepPrevious(path, -rc);
        }
        if (base::TaskBase::isCancelled()) throw base::CancellationError();
        // Each folder is opened from its parent's descriptor, never through a link.
        for (Pending& next : folders) {
            const std::string childPath = joined(path, next.name);
            const int child = fs_.openat(fd.get(), next.name.c_str(), kFolderFlags, 0);
            if (vanished(child) || child == -ELOOP) continue;
            if (child < 0) {
                if (FileEventScopes::recordsFolders(next.scope)) {
                    entries_[childPath] = FileEventSnapshot::Stamp{true, {}, {}};
                }
                keepPrevious(childPath, -child);
                continue;
            }
            folder(storage::UniqueFd(fs_, child), childPath, next.scope, false);
        }
    }

    // A folder that cannot be listed: what was below it before is taken to be there still.
    void keepPrevious(const std::string& path, int error) {
        unreadable_.push_back(FileEventSnapshot::Unreadable{path, error});
        if (previous_ == nullptr) return;
        const std::string prefix = path + "/";
        for (const auto& [entry, stamp] : previous_->entries()) {
            if (entry.compare(0, prefix.size(), prefix) == 0) entries_.emplace(entry, stamp);
        }
    }

    storage::FileSystem& fs_;
    std::unordered_map<std::string, FileEventSnapshot::Stamp>& entries_;
    std::vector<FileEventSnapshot::Unreadable>& unreadable_;
    const FileEventSnapshot* previous_;
    std::string failedPath_;
};

}  // namespace

FileEventSnapshot::FileEventSnapshot(storage::FileSystem& fs, const fs::path& root,
                                     const std::vector<fs::path>& storage,
                                     const FileEventSnapshot* previous)
    : rootPath_(root.native()) {
    if (previous != nullptr) entries_.reserve(previous->entries_.size());
    Walk walk(fs, entries_, unreadable_, previous);
    walk.top(rootPath_, FileEventScope::library);
    for (const fs::path& folder : storage) {
        walk.top(folder.native(), FileEventScopes::top(false, folder));
    }
}

std::vector<LibraryFileEvent> FileEventSnapshot::changes(const FileEventSnapshot& older) const {
    std::vector<std::pair<const std::string*, const Stamp*>> changed;
    for (const auto& [path, stamp] : entries_) {
        auto before = older.entries_.find(path);
        if (before == older.entries_.end() || !(before->second == stamp)) {
            changed.emplace_back(&path, &stamp);
        }
    }
    for (const auto& [path, stamp] : older.entries_) {
        if (!entries_.contains(path)) changed.emplace_back(&path, &stamp);
    }
    std::sort(changed.begin(), changed.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<LibraryFileEvent> events;
    events.reserve(changed.size());
    for (const auto& [path, stamp] : changed) {
        events.emplace_back(fs::path(*path), stamp->directory, *path == rootPath_, true);
    }
    return events;
}

}  // namespace velto::core
