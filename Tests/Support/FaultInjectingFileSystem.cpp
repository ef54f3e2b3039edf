#include "Support/FaultInjectingFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace velto::test {

namespace {

// An item by what it is, not by its name: names change under the simulation's feet.
struct Key {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const Key&) const = default;
};

Key keyOf(const struct stat& status) {
    return Key{status.st_dev, status.st_ino};
}

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The whole content of an open file, read without moving its offset; a descriptor opened
// for writing only is read through a second, read-only opening of the same file.
std::optional<std::string> contentOf(int fd) {
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EBADF) {
            int reading = ::open(procPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reading < 0) return std::nullopt;
            auto found = contentOf(reading);
            ::close(reading);
            return found;
        }
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
}

bool writeWhole(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Removes `name` in `folderFd` with everything below it.
void removeTree(int folderFd, const char* name) {
    int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = ::fdopendir(fd)) {
            std::vector<std::string> children;
            while (struct dirent* entry = ::readdir(dir)) {
                std::string child = entry->d_name;
                if (child != "." && child != "..") children.push_back(child);
            }
            for (const auto& child : children) {
                if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0 && errno == EISDIR) {
                    removeTree(::dirfd(dir), child.c_str());
                }
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
        ::unlinkat(folderFd, name, AT_REMOVEDIR);
        return;
    }
    ::unlinkat(folderFd, name, 0);
}

}  // namespace

class FaultInjectingFileSystem::Durability {
public:
    ~Durability() { reset(); }

    // What stood at a name before it was removed or replaced, as last synced.
    struct Saved {
        enum class Kind { nothing, file, folder, link } kind = Kind::nothing;
        std::string bytes;  // a file's content, a link's target
        mode_t mode = 0;
    };

    // A name that is about to change: its folder and what is there now.
    struct Place {
        Key folder;
        std::string name;
        std::optional<Key> item;
    };

    std::optional<Place> locate(int dirfd, const char* path) {
        std::string text(path);
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        const auto slash = text.rfind('/');
        std::string folderPart = ".";
        std::string name = text;
        if (slash != std::string::npos) {
            folderPart = slash == 0 ? "/" : text.substr(0, slash);
            name = text.substr(slash + 1);
        }
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        int fd = ::openat(dirfd, folderPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        Key folder = keyOf(status);
        if (!folders_.emplace(folder, fd).second) ::close(fd);
        Place place{folder, name, std::nullopt};
        if (auto item = statusAt(folder, name)) place.item = keyOf(*item);
        return place;
    }

    // Before the content of the file open as `fd` changes: keeps its durable content.
    void beforeDataChange(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
        const Key key = keyOf(status);
        {
            std::lock_guard lock(mutex_);
            if (files_.count(key) != 0) return;
        }
        std::optional<std::string> content = contentOf(fd);
        int pathFd = ::open(procPath(fd).c_str(), O_PATH | O_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (!content || pathFd < 0) {
            if (pathFd >= 0) ::close(pathFd);
            unreadable_ = true;
            return;
        }
        if (!files_.emplace(key, File{pathFd, std::move(*content)}).second) ::close(pathFd);
    }

    // An open with O_TRUNC of an existing file: its content before the open is durable.
    std::optional<std::string> contentBeforeTruncation(int dirfd, const char* path) {
        int fd = ::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat status {};
        std::optional<std::string> content;
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) content = contentOf(fd);
        ::close(fd);
        return content;
    }

    void truncatedOnOpen(int fd, std::string content) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
        int pathFd = ::open(procPath(fd).c_str(), O_PATH | O_CLOEXEC);
        if (pathFd < 0) return;
        std::lock_guard lock(mutex_);
        if (!files_.emplace(keyOf(status), File{pathFd, std::move(content)}).second) {
            ::close(pathFd);
        }
    }

    void synced(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return;
        const Key key = keyOf(status);
        std::lock_guard lock(mutex_);
        if (S_ISDIR(status.st_mode)) {
            for (auto& change : changes_)
                change.awaiting.erase(key);
            std::erase_if(changes_, [](const Change& change) { return change.awaiting.empty(); });
            return;
        }
        if (auto found = files_.find(key); found != files_.end()) {
            ::close(found->second.pathFd);
            files_.erase(found);
        }
    }

    void created(const Place& place) {
        std::lock_guard lock(mutex_);
        auto item = statusAt(place.folder, place.name);
        if (!item) return;
        Change change{Change::Kind::created, place, {}, 0, {}, {place.folder}};
        change.from.item = keyOf(*item);
        changes_.push_back(std::move(change));
    }

    // What stands at the place now, as it was last made durable.
    Saved save(const Place& place) {
        std::lock_guard lock(mutex_);
        Saved saved;
        auto status = statusAt(place.folder, place.name);
        if (!status) return saved;
        const int folderFd = folders_.at(place.folder);
        saved.mode = status->st_mode & 07777;
        if (S_ISDIR(status->st_mode)) {
            saved.kind = Saved::Kind::folder;
        } else if (S_ISLNK(status->st_mode)) {
            char target[4096];
            ssize_t n = ::readlinkat(folderFd, place.name.c_str(), target, sizeof target);
            if (n < 0) return saved;
            saved.kind = Saved::Kind::link;
            saved.bytes.assign(target, static_cast<size_t>(n));
        } else if (S_ISREG(status->st_mode)) {
            if (auto tracked = files_.find(keyOf(*status)); tracked != files_.end()) {
                saved.bytes = tracked->second.durable;
            } else {
                int fd = ::openat(folderFd, place.name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                std::optional<std::string> content;
                if (fd >= 0) {
                    content = contentOf(fd);
                    ::close(fd);
                }
                if (!content) {
                    unreadable_ = true;
                    return saved;
                }
                saved.bytes = std::move(*content);
            }
            saved.kind = Saved::Kind::file;
        }
        return saved;
    }

    void removed(const Place& place, Saved saved) {
        std::lock_guard lock(mutex_);
        changes_.push_back(
            Change{Change::Kind::removed, place, {}, 0, std::move(saved), {place.folder}});
    }

    void renamed(const Place& from, const Place& to, unsigned flags, Saved replaced) {
        std::lock_guard lock(mutex_);
        changes_.push_back(Change{
            Change::Kind::renamed, from, to, flags, std::move(replaced), {from.folder, to.folder}});
    }

    void crash() {
        std::lock_guard lock(mutex_);
        const bool wrong = unreadable_;
        for (auto change = changes_.rbegin(); change != changes_.rend(); ++change)
            undo(*change);
        for (const auto& [key, file] : files_) {
            struct stat status {};
            if (::fstat(file.pathFd, &status) != 0 || status.st_nlink == 0) continue;
            int fd = ::open(procPath(file.pathFd).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) continue;
            writeWhole(fd, file.durable);
            ::close(fd);
        }
        resetLocked();
        if (wrong) {
            throw std::logic_error(
                "the durable content of a file could not be read; "
                "the simulated crash is not faithful");
        }
    }

    void reset() {
        std::lock_guard lock(mutex_);
        resetLocked();
    }

private:
    struct File {
        int pathFd;           // keeps the file reachable whatever its name becomes
        std::string durable;  // its content at its last sync
    };

    struct Change {
        enum class Kind { created, removed, renamed } kind;
        Place from;  // created, removed: the name; renamed: the source
        Place to;    // renamed: the destination
        unsigned flags = 0;
        Saved saved;             // removed: what was there; renamed: what it replaced
        std::set<Key> awaiting;  // folders whose sync makes the change durable
    };

    std::optional<struct stat> statusAt(const Key& folder, const std::string& name) const {
        auto found = folders_.find(folder);
        if (found == folders_.end()) return std::nullopt;
        struct stat status {};
        if (::fstatat(found->second, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::nullopt;
        }
        return status;
    }

    bool holds(const Place& place, const std::optional<Key>& item) const {
        auto status = statusAt(place.folder, place.name);
        return status && item && keyOf(*status) == *item;
    }

    void restore(const Place& place, const Saved& saved) {
        if (saved.kind == Saved::Kind::nothing || statusAt(place.folder, place.name)) return;
        const int folderFd = folders_.at(place.folder);
        const char* name = place.name.c_str();
        switch (saved.kind) {
            case Saved::Kind::file: {
                int fd = ::openat(folderFd, name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, saved.mode);
                if (fd < 0) return;
                writeWhole(fd, saved.bytes);
                ::fchmod(fd, saved.mode);
                ::close(fd);
                break;
            }
            case Saved::Kind::folder:
                if (::mkdirat(folderFd, name, saved.mode) == 0) {
                    ::fchmodat(folderFd, name, saved.mode, 0);
                }
                break;
            case Saved::Kind::link:
                ::symlinkat(saved.bytes.c_str(), folderFd, name);
                break;
            case Saved::Kind::nothing:
                break;
        }
    }

    void undo(const Change& change) {
        switch (change.kind) {
            case Change::Kind::created: {
                if (!holds(change.from, change.from.item)) return;
                const int folderFd = folders_.at(change.from.folder);
                struct stat status = *statusAt(change.from.folder, change.from.name);
                if (S_ISDIR(status.st_mode)) {
                    removeTree(folderFd, change.from.name.c_str());
                } else {
                    ::unlinkat(folderFd, change.from.name.c_str(), 0);
                }
                return;
            }
            case Change::Kind::removed:
                restore(change.from, change.saved);
                return;
            case Change::Kind::renamed: {
                const int fromFd = folders_.at(change.from.folder);
                const int toFd = folders_.at(change.to.folder);
                if (change.flags & RENAME_EXCHANGE) {
                    ::renameat2(toFd, change.to.name.c_str(), fromFd, change.from.name.c_str(),
                                RENAME_EXCHANGE);
                    return;
                }
                if (holds(change.to, change.from.item)) {
                    ::renameat2(toFd, change.to.name.c_str(), fromFd, change.from.name.c_str(),
                                RENAME_NOREPLACE);
                }
                restore(change.to, change.saved);
                return;
            }
        }
    }

    void resetLocked() {
        for (const auto& [key, fd] : folders_)
            ::close(fd);
        for (const auto& [key, file] : files_)
            ::close(file.pathFd);
        folders_.clear();
        files_.clear();
        changes_.clear();
        unreadable_ = false;
    }

    std::mutex mutex_;
    std::map<Key, int> folders_;   // path-only descriptors of every folder a change touched
    std::map<Key, File> files_;    // files written since their last sync
    std::vector<Change> changes_;  // names changed since their folders' last sync, in order
    bool unreadable_ = false;
};

const char* fsCallName(FsCall call) {
    static const char* const names[] = {
        "openat2",   "openat",     "close",    "read",       "write",     "fsync",
        "fdatasync", "fchmod",     "futimens", "fstatfs",    "statx",     "faccessat",
        "renameat2", "linkat",     "unlinkat", "mkdirat",    "ficlone",   "copyFileRange",
        "flock",     "getdents64", "pread",    "readlinkat", "symlinkat", "fchmodat",
        "utimensat", "ftruncate",  "statfs",   "dupfd",      "fadvise",   "mknodat",
        "lseek",
    };
    return names[static_cast<int>(call)];
}

FaultInjectingFileSystem::FaultInjectingFileSystem(Hook hook)
    : hook_(std::move(hook)), durability_(std::make_unique<Durability>()) {}

FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

void FaultInjectingFileSystem::setHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<std::string> FaultInjectingFileSystem::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FaultInjectingFileSystem::count(FsCall call) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto kind : kinds_)
        n += kind == call;
    return n;
}

void FaultInjectingFileSystem::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    kinds_.clear();
}

void FaultInjectingFileSystem::simulateCrash() {
    durability_->crash();
}

long FaultInjectingFileSystem::before(FsCallInfo info) {
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        info.index = int(kinds_.size()) + 1;
        kinds_.push_back(info.call);
        calls_.push_back(std::string(fsCallName(info.call)) + " " + std::string(info.path));
        hook = hook_;
    }
    return hook ? hook(info) : 0;
}

int FaultInjectingFileSystem::opened(int dirfd, const char* path, int flags,
                                     const std::function<int()>& call) {
    const bool creating = (flags & O_CREAT) != 0 && (flags & __O_TMPFILE) != __O_TMPFILE;
    std::optional<Durability::Place> place;
    if (creating) place = durability_->locate(dirfd, path);
    std::optional<std::string> truncated;
    if ((flags & O_TRUNC) != 0) truncated = durability_->contentBeforeTruncation(dirfd, path);
    const int fd = call();
    if (fd < 0) return fd;
    if (place && !place->item) durability_->created(*place);
    if (truncated) durability_->truncatedOnOpen(fd, std::move(*truncated));
    return fd;
}

int FaultInjectingFileSystem::openat2(int dirfd, const char* path, int flags, mode_t mode,
                                      uint64_t resolve) {
    if (long r = before({FsCall::openat2, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    return opened(dirfd, path, flags,
                  [&] { return RealFileSystem::openat2(dirfd, path, flags, mode, resolve); });
}

int FaultInjectingFileSystem::openat(int dirfd, const char* path, int flags, mode_t mode) {
    if (long r = before({FsCall::openat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    return opened(dirfd, path, flags,
                  [&] { return RealFileSystem::openat(dirfd, path, flags, mode); });
}

int FaultInjectingFileSystem::close(int fd) {
    if (long r = before({FsCall::close, 0, {}, {}, fd}); r < 0) {
        RealFileSystem::close(fd);  // the descriptor is gone either way
        return int(r);
    }
    return RealFileSystem::close(fd);
}

ssize_t FaultInjectingFileSystem::read(int fd, void* buffer, size_t count) {
    long r = before({FsCall::read, 0, {}, {}, fd, 0, count});
    if (r < 0) return r;
    if (r > 0 && size_t(r) < count) count = size_t(r);
    return RealFileSystem::read(fd, buffer, count);
}

ssize_t FaultInjectingFileSystem::write(int fd, const void* bytes, size_t count) {
    long r = before({FsCall::write, 0, {}, {}, fd, 0, count});
    if (r < 0) return r;
    if (r > 0 && size_t(r) < count) count = size_t(r);
    durability_->beforeDataChange(fd);
    return RealFileSystem::write(fd, bytes, count);
}

int FaultInjectingFileSystem::fsync(int fd) {
    if (long r = before({FsCall::fsync, 0, {}, {}, fd}); r < 0) return int(r);
    const int rc = RealFileSystem::fsync(fd);
    if (rc == 0) durability_->synced(fd);
    return rc;
}

int FaultInjectingFileSystem::fdatasync(int fd) {
    if (long r = before({FsCall::fdatasync, 0, {}, {}, fd}); r < 0) return int(r);
    const int rc = RealFileSystem::fdatasync(fd);
    if (rc == 0) durability_->synced(fd);
    return rc;
}

int FaultInjectingFileSystem::fchmod(int fd, mode_t mode) {
    if (long r = before({FsCall::fchmod, 0, {}, {}, fd}); r < 0) return int(r);
    return RealFileSystem::fchmod(fd, mode);
}

int FaultInjectingFileSystem::futimens(int fd, const struct timespec times[2]) {
    if (long r = before({FsCall::futimens, 0, {}, {}, fd}); r < 0) return int(r);
    return RealFileSystem::futimens(fd, times);
}

int FaultInjectingFileSystem::fstatfs(int fd, struct statfs* out) {
    if (long r = before({FsCall::fstatfs, 0, {}, {}, fd}); r < 0) return int(r);
    return RealFileSystem::fstatfs(fd, out);
}

int FaultInjectingFileSystem::statx(int dirfd, const char* path, int flags, unsigned mask,
                                    struct ::statx* out) {
    if (long r = before({FsCall::statx, 0, path, {}, dirfd, unsigned(flags)}); r < 0) return int(r);
    return RealFileSystem::statx(dirfd, path, flags, mask, out);
}

int FaultInjectingFileSystem::faccessat(int dirfd, const char* path, int mode, int flags) {
    if (long r = before({FsCall::faccessat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    return RealFileSystem::faccessat(dirfd, path, mode, flags);
}

int FaultInjectingFileSystem::renameat2(int olddirfd, const char* oldpath, int newdirfd,
                                        const char* newpath, unsigned flags) {
    if (long r = before({FsCall::renameat2, 0, oldpath, newpath, olddirfd, flags}); r < 0)
        return int(r);
    auto from = durability_->locate(olddirfd, oldpath);
    auto to = durability_->locate(newdirfd, newpath);
    Durability::Saved replaced;
    if (to && (flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) == 0) {
        replaced = durability_->save(*to);
    }
    const int rc = RealFileSystem::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0 && from && to) durability_->renamed(*from, *to, flags, std::move(replaced));
    return rc;
}

int FaultInjectingFileSystem::linkat(int olddirfd, const char* oldpath, int newdirfd,
                                     const char* newpath, int flags) {
    if (long r = before({FsCall::linkat, 0, oldpath, newpath, olddirfd, unsigned(flags)}); r < 0)
        return int(r);
    auto place = durability_->locate(newdirfd, newpath);
    const int rc = RealFileSystem::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0 && place) durability_->created(*place);
    return rc;
}

int FaultInjectingFileSystem::unlinkat(int dirfd, const char* path, int flags) {
    if (long r = before({FsCall::unlinkat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    auto place = durability_->locate(dirfd, path);
    Durability::Saved saved;
    if (place) saved = durability_->save(*place);
    const int rc = RealFileSystem::unlinkat(dirfd, path, flags);
    if (rc == 0 && place) durability_->removed(*place, std::move(saved));
    return rc;
}

int FaultInjectingFileSystem::mkdirat(int dirfd, const char* path, mode_t mode) {
    if (long r = before({FsCall::mkdirat, 0, path, {}, dirfd}); r < 0) return int(r);
    auto place = durability_->locate(dirfd, path);
    const int rc = RealFileSystem::mkdirat(dirfd, path, mode);
    if (rc == 0 && place) durability_->created(*place);
    return rc;
}

int FaultInjectingFileSystem::mknodat(int dirfd, const char* path, mode_t mode, dev_t device) {
    if (long r = before({FsCall::mknodat, 0, path, {}, dirfd}); r < 0) return int(r);
    auto place = durability_->locate(dirfd, path);
    const int rc = RealFileSystem::mknodat(dirfd, path, mode, device);
    if (rc == 0 && place) durability_->created(*place);
    return rc;
}

int FaultInjectingFileSystem::ficlone(int destfd, int sourcefd) {
    if (long r = before({FsCall::ficlone, 0, {}, {}, destfd}); r < 0) return int(r);
    durability_->beforeDataChange(destfd);
    return RealFileSystem::ficlone(destfd, sourcefd);
}

ssize_t FaultInjectingFileSystem::copyFileRange(int infd, off_t* inOffset, int outfd,
                                                off_t* outOffset, size_t count) {
    if (long r = before({FsCall::copyFileRange, 0, {}, {}, outfd, 0, count}); r < 0) return r;
    durability_->beforeDataChange(outfd);
    return RealFileSystem::copyFileRange(infd, inOffset, outfd, outOffset, count);
}

int FaultInjectingFileSystem::flock(int fd, int operation) {
    if (long r = before({FsCall::flock, 0, {}, {}, fd, unsigned(operation)}); r < 0) return int(r);
    return RealFileSystem::flock(fd, operation);
}

ssize_t FaultInjectingFileSystem::getdents64(int fd, void* buffer, size_t count) {
    if (long r = before({FsCall::getdents64, 0, {}, {}, fd, 0, count}); r < 0) return r;
    return RealFileSystem::getdents64(fd, buffer, count);
}

ssize_t FaultInjectingFileSystem::pread(int fd, void* buffer, size_t count, off_t offset) {
    long r = before({FsCall::pread, 0, {}, {}, fd, 0, count});
    if (r < 0) return r;
    if (r > 0 && size_t(r) < count) count = size_t(r);
    return RealFileSystem::pread(fd, buffer, count, offset);
}

ssize_t FaultInjectingFileSystem::readlinkat(int dirfd, const char* path, char* buffer,
                                             size_t size) {
    if (long r = before({FsCall::readlinkat, 0, path, {}, dirfd}); r < 0) return r;
    return RealFileSystem::readlinkat(dirfd, path, buffer, size);
}

int FaultInjectingFileSystem::symlinkat(const char* target, int newdirfd, const char* linkpath) {
    if (long r = before({FsCall::symlinkat, 0, linkpath, target, newdirfd}); r < 0) return int(r);
    auto place = durability_->locate(newdirfd, linkpath);
    const int rc = RealFileSystem::symlinkat(target, newdirfd, linkpath);
    if (rc == 0 && place) durability_->created(*place);
    return rc;
}

int FaultInjectingFileSystem::fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    if (long r = before({FsCall::fchmodat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    return RealFileSystem::fchmodat(dirfd, path, mode, flags);
}

int FaultInjectingFileSystem::utimensat(int dirfd, const char* path, const struct timespec times[2],
                                        int flags) {
    if (long r = before({FsCall::utimensat, 0, path, {}, dirfd, unsigned(flags)}); r < 0)
        return int(r);
    return RealFileSystem::utimensat(dirfd, path, times, flags);
}

int FaultInjectingFileSystem::ftruncate(int fd, off_t length) {
    if (long r = before({FsCall::ftruncate, 0, {}, {}, fd}); r < 0) return int(r);
    durability_->beforeDataChange(fd);
    return RealFileSystem::ftruncate(fd, length);
}

int FaultInjectingFileSystem::statfs(const char* path, struct statfs* out) {
    if (long r = before({FsCall::statfs, 0, path}); r < 0) return int(r);
    return RealFileSystem::statfs(path, out);
}

int FaultInjectingFileSystem::dupfd(int fd) {
    if (long r = before({FsCall::dupfd, 0, {}, {}, fd}); r < 0) return int(r);
    return RealFileSystem::dupfd(fd);
}

int FaultInjectingFileSystem::fadvise(int fd, off_t offset, off_t length, int advice) {
    if (long r = before({FsCall::fadvise, 0, {}, {}, fd}); r < 0) return int(r);
    return RealFileSystem::fadvise(fd, offset, length, advice);
}

off_t FaultInjectingFileSystem::lseek(int fd, off_t offset, int whence) {
    if (long r = before({FsCall::lseek, 0, {}, {}, fd, unsigned(whence)}); r < 0) return r;
    return RealFileSystem::lseek(fd, offset, whence);
}

}  // namespace velto::test
