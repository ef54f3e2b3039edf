// Whole-tree copies and removals of the step runner.
//
// A tree is reached once, from its root: the root's folder is opened refusing every symbolic
// link, the root through it, and every item below through the descriptor of the folder that
// holds it, one name at a time and never following a link. The folders on the way to the
// last item stay open, so a walk in manifest order opens each folder once and never resolves
// a path from the top again; a folder swapped for a link while the walk runs is met as the
// link it now is. What is read is opened without blocking and only after its status says it
// is a regular file, so a FIFO or device put in a file's place is never opened.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Entry = JournalTreeManifest::Entry;
using State = StepRunner::State;
using Point = JournalTestHooks::Point;
// The manifest's paths, composed and in lower case.
using Names = std::unordered_set<std::string>;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPathFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr std::size_t kReadSize = 1 << 20;
// From this size on a streamed copy hashes on a helper task; below it, starting the helper
// costs more than the overlap saves.
constexpr std::int64_t kHashBesideFrom = 8 << 20;
constexpr std::string_view kMarker = JournalTreeManifest::completeMarkerName;

std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view nameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty()) path += '/';
    path += name;
    return path;
}

// Whether `path` is `folder` or lies below it ("" holds everything).
bool within(std::string_view path, std::string_view folder) {
    if (folder.empty() || path == folder) return true;
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// A relative path as the manifest names are compared: composed, in lower case.
std::string nameKey(std::string_view path) {
    if (base::isAscii(path)) return asciiLower(path);
    if (!base::isValidUtf8(path)) return std::string(path);
    return base::caseFold(path);
}

// Names that other writers' own staging files carry (".velto-<UUID>…"): never one of this
// step's leftovers.
bool isForeignStaging(std::string_view name) {
    const std::string lowered = asciiLower(name);
    constexpr std::string_view prefix = ".velto-";
    return lowered.starts_with(prefix) && lowered.size() >= prefix.size() + 36 &&
           base::Uuid::parse(std::string_view(lowered).substr(prefix.size(), 36)).has_value();
}

bool sameItem(const storage::FileStatus& a, const storage::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The folders of one tree, each reached from its parent's descriptor.
class TreeFolders {
public:
    struct Level {
        std::string rel;  // the manifest's spelling
        fs::path url;     // as spelled on disk
        storage::UniqueFd fd;
        // Composed name to name on disk; listed when a non-ASCII name is first asked for.
        std::optional<std::unordered_map<std::string, std::string>> spellings;
    };

    // The folder reached, or why not: ENOENT (nothing there), ENOTDIR (something else in the
    // way) or ELOOP (a symbolic link in the way), `at` naming the item in the way.
    struct Reached {
        Level* level = nullptr;
        int error = 0;
        fs::path at;
    };

    // Makes the missing folder `name` in `parent`.
    using Maker = std::function<void(Level& parent, const std::string& name, const fs::path& url)>;

    TreeFolders(storage::FileSystem& files, fs::path rootUrl, storage::UniqueFd root)
        : files_(files) {
        chain_.push_back(std::make_unique<Level>(
            Level{std::string(), std::move(rootUrl), std::move(root), std::nullopt}));
    }

    // The folder at `rel`, missing folders made by `make` when given. The level stays valid
    // until the next call.
    Reached reach(std::string_view rel, const Maker* make = nullptr) {
        while (chain_.size() > 1 && !within(rel, chain_.back()->rel))
            chain_.pop_back();
        while (chain_.back()->rel.size() != rel.size()) {
            Level& parent = *chain_.back();
            const std::size_t start = parent.rel.empty() ? 0 : parent.rel.size() + 1;
            const std::size_t end = rel.find('/', start);
            const std::string name(rel.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start));
            const std::string disk = spelled(parent, name);
            fs::path url = parent.url / disk;
            int fd = open(parent, disk);
            if (fd == -ENOENT && make) {
                (*make)(parent, disk, url);
                fd = open(parent, disk);
            }
            if (fd < 0) return Reached{nullptr, classify(parent, disk, -fd), std::move(url)};
            chain_.push_back(
                std::make_unique<Level>(Level{joined(parent.rel, name), std::move(url),
                                              storage::UniqueFd(files_, fd), std::nullopt}));
        }
        return Reached{chain_.back().get(), 0, {}};
    }

    // `name` as spelled in the folder: the one entry canonically equivalent to it, else
    // itself; an ASCII name is itself. The folder is listed the first time a non-ASCII name
    // is asked for in it, even one whose bytes are there, since only the listing shows a
    // twin: two equivalent entries (or a name that is not UTF-8) in it are refused as the
    // listing refuses them, JournalError::conflict (or ::unsafePath).
    std::string spelled(Level& level, const std::string& name) {
        if (base::isAscii(name)) return name;
        if (!level.spellings) {
            std::unordered_map<std::string, std::string> spellings;
            // A folder that cannot be listed has no other spelling to offer. One refused is
            // refused again whenever asked.
            if (files_.lseek(level.fd.get(), 0, SEEK_SET) >= 0) {
                if (auto listed = JournalItem::listFolder(files_, level.fd.get(), level.url)) {
                    for (const JournalItem::Child& child : *listed) {
                        if (!base::isAscii(child.name)) {
                            spellings.emplace(base::normalizeNFC(child.name), child.name);
                        }
                    }
                }
            }
            level.spellings = std::move(spellings);
        }
        if (!base::isValidUtf8(name)) return name;
        const auto found = level.spellings->find(base::normalizeNFC(name));
        return found == level.spellings->end() ? name : found->second;
    }

    // Closes the folder `rel` and those below it, before it is removed.
    void forget(std::string_view rel) {
        while (chain_.size() > 1 && within(chain_.back()->rel, rel))
            chain_.pop_back();
    }

    Level& root() { return *chain_.front(); }

private:
    int open(const Level& parent, const std::string& name) {
        int fd = files_.openat(parent.fd.get(), name.c_str(), kFolderFlags, 0);
        // A folder that may not be read can still be acted in through a path-only descriptor.
        if (fd == -EACCES) fd = files_.openat(parent.fd.get(), name.c_str(), kPathFolderFlags, 0);
        return fd;
    }

    int classify(const Level& parent, const std::string& name, int error) {
        if (error != ENOTDIR && error != ELOOP) return error;
        struct ::statx record {};
        if (files_.statx(parent.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &record) ==
                0 &&
            S_ISLNK(record.stx_mode)) {
            return ELOOP;
        }
        return ENOTDIR;
    }

    storage::FileSystem& files_;
    std::vector<std::unique_ptr<Level>> chain_;
};

// One tree operation of one step.
class TreeRun {
public:
    TreeRun(const StepRunner& runner, const StepRunner::Context& context)
        : runner_(runner),
          context_(context),
          fileSystem_(runner.paths.store.environment().fileSystem),
          files_(*fileSystem_),
          journalFile_(JournalFile::standardEnvironment(fileSystem_)),
          syncs_(storage::SyncOperations::over(fileSystem_)),
          clone_(storage::StagedWrite::liveClone(fileSystem_)) {}

    State inspect(const JournalOperation& operation) {
        const JournalTreeManifest& manifest = *operation.manifest;
        const fs::path path = RecordPath::location(operation.path);
        if (operation.op == Kind::removeTree) {
            if (!JournalItem::at(path, files_, JournalItem::Access::status).exists()) {
                return State::applied;
            }
            if (!manifest.check(path, true, files_)) throw JournalError::treeChanged(path);
            if (!operation.to) return State::pending;
            // A source is removed only while its complete copy exists.
            const fs::path copy = RecordPath::location(*operation.to);
            if (manifest.check(copy, false, files_)) return State::pending;
            throw JournalError::treeChanged(copy);
        }
        const fs::path to = RecordPath::location(*operation.to);
        const bool markerLayout = operation.completeMarker.value_or(false);
        cleanCopyTemporaries(to, manifest, markerLayout);
        if (manifest.check(to, false, files_)) {
            if (markerLayout) {
                if (JournalItem::at(to / kMarker, files_, JournalItem::Access::status).exists()) {
                    return State::applied;
                }
            } else {
                // The check leaves folder bits aside, and a copy stopped after its last file
                // has not set them yet: it is finished only once they are the source's.
                return folderBitsMatch(to, manifest) ? State::applied : State::pending;
            }
        }
        if (manifest.check(path, false, files_) && manifest.check(to, true, files_)) {
            return State::pending;
        }
        return State::blocked;
    }

    void run(const JournalOperation& operation) {
        const fs::path path = RecordPath::location(operation.path);
        if (operation.op == Kind::removeTree) {
            std::optional<fs::path> copy;
            if (operation.to) copy = RecordPath::location(*operation.to);
            remove(path, *operation.manifest, copy);
            return;
        }
        copy(path, RecordPath::location(*operation.to), *operation.manifest,
             operation.completeMarker.value_or(false));
    }

private:
    // MARK: Temporaries

    // A staging folder of the marker layout carries the record's and the step's name; any
    // other folder is not this step's to start over in.
    void requireStagingName(const fs::path& destination) const {
        const std::string expected = ".velto-copy-" + context_.recordID.uuidString() + "-" +
                                     std::to_string(context_.stepIndex);
        if (destination.filename().string() != expected) {
            throw JournalError::invalidRecord("a staging folder named for another step");
        }
    }

    static Names copyUserNames(const JournalTreeManifest& manifest) {
        Names names;
        names.reserve(manifest.entries.size());
        for (const Entry& entry : manifest.entries)
            names.insert(nameKey(entry.path));
        return names;
    }

    // A temporary named like an item of the tree would be that item.
    static void checkCopyTemporary(const fs::path& temporary, std::string_view relative,
                                   const Names& names) {
        if (names.contains(nameKey(relative))) throw JournalError::conflict(temporary);
    }

    std::string fileTemporaryName(std::size_t index) const {
        return context_.temporary(fs::path("/x"), "-" + std::to_string(index)).filename().string();
    }

    void cleanCopyTemporaries(const fs::path& destination, const JournalTreeManifest& manifest,
                              bool markerLayout) {
        if (markerLayout) requireStagingName(destination);
        const Names names = copyUserNames(manifest);
        std::optional<TreeFolders> tree;
        bool absent = false;
        const auto consider = [&](std::string_view folder, const std::string& name) {
            if (absent || names.contains(nameKey(joined(folder, name)))) return;
            if (!tree) {
                Root root = openRoot(destination);
                // Nothing there, or no folder: no temporary can lie below it.
                if (root.error == ELOOP) throw JournalError::unsafePath(destination);
                if (root.error != 0) {
                    absent = true;
                    return;
                }
                tree.emplace(files_, root.url, std::move(root.fd));
            }
            const TreeFolders::Reached reached = tree->reach(folder);
            if (!reached.level) {
                if (reached.error == ELOOP) throw JournalError::unsafePath(reached.at);
                return;
            }
            struct ::statx record {};
            const int rc = files_.statx(reached.level->fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW,
                                        STATX_TYPE, &record);
            if (rc == -ENOENT) return;
            // Something is there (or cannot be examined): judged as every temporary is.
            runner_.prepareTemporary(reached.level->url / name, context_);
        };
        for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
            const Entry& entry = manifest.entries[i];
            if (!entry.isDirectory()) consider(parentOf(entry.path), fileTemporaryName(i));
        }
        if (!markerLayout) return;
        consider("", context_.temporary(destination / kMarker, "-complete").filename().string());
        for (const Entry& entry : manifest.entries) {
            if (entry.isDirectory()) continue;
            const std::string name = std::string(nameOf(entry.path)) + ".tmp";
            if (!isForeignStaging(name)) consider(parentOf(entry.path), name);
        }
        consider("", std::string(kMarker) + ".tmp");
    }

    bool folderBitsMatch(const fs::path& destination, const JournalTreeManifest& manifest) {
        Root root = openRoot(destination);
        if (root.error == ELOOP) throw JournalError::unsafePath(destination);
        if (root.error != 0) return false;
        TreeFolders tree(files_, root.url, std::move(root.fd));
        for (const Entry& entry : manifest.entries) {
            if (!entry.isDirectory()) continue;
            const TreeFolders::Reached reached = tree.reach(entry.path);
            if (!reached.level) {
                if (reached.error == ELOOP) throw JournalError::unsafePath(reached.at);
                return false;
            }
            if (statusOf(reached.level->fd.get(), reached.level->url).permissions() !=
                (entry.permissions & 0777u)) {
                return false;
            }
        }
        return true;
    }

    // MARK: Roots

    struct Root {
        fs::path url;  // as spelled on disk
        std::optional<storage::DirectoryHandle> parent;
        storage::UniqueFd fd;
        storage::FileStatus status;
        // ENOENT: nothing there; ENOTDIR: no folder; ELOOP: a link at or above it.
        int error = 0;
    };

    Root openRoot(const fs::path& url) {
        Root root;
        root.url = url;
        if (!base::isAscii(url.native())) {
            auto resolved = storage::NameResolver(files_).resolve(url);
            if (!resolved) {
                const auto& failure = resolved.error();
                if (failure.kind == storage::NameResolver::Failure::Kind::ambiguous) {
                    throw JournalError::conflict(failure.at);
                }
                throw JournalError::io(failure.at, failure.error);
            }
            root.url = std::move(*resolved);
        }
        auto parent = storage::DirectoryHandle::openParent(files_, root.url);
        if (!parent) {
            if (storage::isLinkRefusal(parent.error())) {
                root.error = ELOOP;
            } else if (parent.error() == -ENOENT || parent.error() == -ENOTDIR) {
                root.error = ENOENT;
            } else {
                throw JournalError::io(url, -parent.error());
            }
            return root;
        }
        root.parent.emplace(std::move(*parent));
        const char* name = root.parent->name().c_str();
        int fd = files_.openat(root.parent->fd(), name, kFolderFlags, 0);
        if (fd == -EACCES) fd = files_.openat(root.parent->fd(), name, kPathFolderFlags, 0);
        if (fd == -ENOENT) {
            root.error = ENOENT;
            return root;
        }
        if (fd == -ENOTDIR || fd == -ELOOP) {
            struct ::statx record {};
            const bool link = files_.statx(root.parent->fd(), name, AT_SYMLINK_NOFOLLOW, STATX_TYPE,
                                           &record) == 0 &&
                              S_ISLNK(record.stx_mode);
            root.error = link ? ELOOP : ENOTDIR;
            return root;
        }
        if (fd < 0) throw JournalError::io(url, -fd);
        root.fd = storage::UniqueFd(files_, fd);
        root.status = statusOf(fd, url);
        return root;
    }

    // MARK: Disk calls

    storage::FileStatus statusOf(int fd, const fs::path& url) {
        struct ::statx record {};
        const int rc = files_.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                                    storage::kStatusMask, &record);
        if (rc < 0) throw JournalError::io(url, -rc);
        return storage::FileStatus::from(record);
    }

    // The status of `name` in the folder; none when nothing is there.
    std::optional<storage::FileStatus> statusIn(int folderFd, const std::string& name,
                                                const fs::path& url) {
        struct ::statx record {};
        const int rc = files_.statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                                    storage::kStatusMask, &record);
        if (rc == -ENOENT || rc == -ENOTDIR) return std::nullopt;
        if (rc < 0) throw JournalError::io(url, -rc);
        return storage::FileStatus::from(record);
    }

    // The walk's own read buffer, kept for the whole walk: thousands of small files cost no
    // allocation each. Only the walking thread uses it.
    char* walkBuffer() {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kReadSize);
        return buffer_.get();
    }

    // The SHA-256 of the file open as `fd`, read from its start in 1 MiB pieces into `buffer`
    // (kReadSize bytes), and each piece written to `into` when given. Stopped through `stop`,
    // it ends early with ECANCELED.
    std::string digestOf(int fd, const fs::path& url, char* buffer, int into = -1,
                         const fs::path& target = {}, const std::stop_token& stop = {}) {
        storage::ContentHash::Running digest;
        off_t offset = 0;
        for (;;) {
            if (stop.stop_requested()) throw JournalError::io(url, ECANCELED);
            const ssize_t count = files_.pread(fd, buffer, kReadSize, offset);
            if (count == -EINTR) continue;
            if (count < 0) throw JournalError::io(url, static_cast<int>(-count));
            if (count == 0) return digest.finish();
            digest.update(buffer, static_cast<std::size_t>(count));
            offset += count;
            if (into < 0) continue;
            const int rc =
                storage::writeAll([this](int file, const void* bytes,
                                         size_t size) { return files_.write(file, bytes, size); },
                                  into, buffer, static_cast<std::size_t>(count));
            if (rc < 0) throw JournalError::io(target, -rc);
        }
    }

    // The same copy of a large file, spread over three threads: while this one reads a piece,
    // a helper writes the one before and another hashes it, so the copy takes about as long
    // as the hash alone. The digest is still that of exactly the bytes written, and a
    // failure is reported as the streamed copy reports it: a failed write before a failed
    // read. Stopped through `stop`, it ends early with ECANCELED.
    std::string copyHashingBeside(int fd, const fs::path& url, int into, const fs::path& target,
                                  const std::stop_token& stop) {
        storage::ContentHash::Background digest(
            kReadSize, 8, [this, into, &target](const char* bytes, std::size_t count) {
                const int rc = storage::writeAll(
                    [this](int file, const void* piece, size_t size) {
                        return files_.write(file, piece, size);
                    },
                    into, bytes, count);
                if (rc < 0) throw JournalError::io(target, -rc);
            });
        off_t offset = 0;
        for (;;) {
            if (stop.stop_requested()) throw JournalError::io(target, ECANCELED);
            char* const piece = digest.next();
            const ssize_t count = files_.pread(fd, piece, kReadSize, offset);
            if (count == -EINTR) continue;
            if (count == 0) return digest.finish();
            if (count < 0) {
                // The pieces read so far are written first: a failed write among them wins.
                digest.finish();
                throw JournalError::io(url, static_cast<int>(-count));
            }
            offset += count;
            digest.add(static_cast<std::size_t>(count));
        }
    }

    void syncFile(int fd, const fs::path& url, JournalFile::Durability durability) {
        const storage::Durability wanted = durability == JournalFile::Durability::full
                                               ? storage::Durability::full
                                               : storage::Durability::barrier;
        const storage::StorageEnvironment& environment = journalFile_.environment();
        try {
            if (!environment.sync.isReal()) {
                storage::SyncOperations::recorded(*environment.sync.recorder(), url,
                                                  storage::SyncRequest::file(wanted));
                return;
            }
            syncs_.perform(fd, wanted, url);
        } catch (const storage::StorageError& error) {
            throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
        }
    }

    void syncFolder(int fd, const fs::path& url) {
        try {
            storage::DirectorySync(journalFile_.environment(), syncs_)
                .synchronize(fd, url, storage::SyncRequest::directory());
        } catch (const storage::StorageError& error) {
            throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
        }
    }

    void fire(const Point& point) const {
        if (runner_.treeHooks) runner_.treeHooks->fire(point);
    }

    // MARK: Copies

    // What a new file of the tree holds: a copy of the source file open as `sourceFd`, whose
    // bytes must hash to `digest`, or (without a source) `data`.
    struct Content {
        int sourceFd = -1;
        std::string_view digest;
        fs::path source;
        // The size the manifest gives the source: only chooses how it is copied.
        std::int64_t size = 0;
        // A large source streamed with its hash and its writes on helpers of their own; else
        // read, hashed and written on the calling thread, as where several large files are
        // copied side by side, each on a task of its own, and the handing over between the
        // helpers costs more than it gains.
        bool hashBeside = true;
        std::string_view data;
    };

    // A new file of the tree `root`: `name` in `folder`, reached through its temporary
    // `temporary` in the same folder.
    struct Target {
        TreeFolders::Level& folder;
        std::string name;
        fs::path url;
        fs::path temporary;
        const fs::path& root;
    };

    // Puts the new file in place: the temporary is made exclusively and filled, given `mode`,
    // synced, and renamed to a name that must still be free; then the folder is synced. A
    // failure removes the temporary again.
    void publish(const Target& target, const Content& content, std::uint16_t mode,
                 JournalFile::Durability durability) {
        TreeFolders::Level& folder = target.folder;
        fill(folder.fd.get(), target.temporary, content, mode, durability, walkBuffer(), {});
        place(folder.fd.get(), folder.url, target.name, target.url, target.temporary, target.root);
    }

    // Makes the temporary `temporary` in the folder open as `folderFd` exclusively, fills it
    // with the content (reading through `buffer`, kReadSize bytes, where it reads), gives it
    // `mode` and syncs it. A failure removes it again.
    void fill(int folderFd, const fs::path& temporary, const Content& content, std::uint16_t mode,
              JournalFile::Durability durability, char* buffer, const std::stop_token& stop) {
        const std::string temporaryName = temporary.filename().string();
        const int sourceFd = content.sourceFd;
        const fs::path& source = content.source;
        const char* staged = temporaryName.c_str();
        int fd = -1;
        bool cloned = false;
        if (sourceFd >= 0) {
            // In the kernel: a clone where the volume shares extents, else a copy of the data
            // extents that keeps the holes of a sparse file.
            const int rc = clone_(sourceFd, folderFd, staged, 0600);
            if (rc == -EEXIST) throw JournalError::conflict(temporary);
            if (rc == 0) {
                cloned = true;
                fd = files_.openat(folderFd, staged, kFileFlags, 0);
                if (fd < 0) {
                    (void)files_.unlinkat(folderFd, staged, 0);
                    throw JournalError::io(temporary, -fd);
                }
            }
        }
        if (!cloned) {
            fd = files_.openat(folderFd, staged, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600);
            if (fd == -EEXIST) throw JournalError::conflict(temporary);
            if (fd < 0) throw JournalError::io(temporary, -fd);
        }
        storage::UniqueFd file(files_, fd);
        try {
            if (sourceFd >= 0) {
                std::string copied;
                if (cloned) {
                    copied = digestOf(fd, temporary, buffer);
                } else {
                    // Across volumes the kernel may not copy: the bytes are streamed, and the
                    // digest is that of what was written.
                    copied = content.hashBeside && content.size >= kHashBesideFrom
                                 ? copyHashingBeside(sourceFd, source, fd, temporary, stop)
                                 : digestOf(sourceFd, source, buffer, fd, temporary, stop);
                }
                // The source changed after it was planned: its copy is never published.
                if (copied != content.digest) throw JournalError::treeChanged(source);
            } else {
                const int rc = storage::writeAll(
                    [this](int into, const void* bytes, size_t count) {
                        return files_.write(into, bytes, count);
                    },
                    fd, content.data.data(), content.data.size());
                if (rc < 0) throw JournalError::io(temporary, -rc);
            }
            int rc = files_.fchmod(fd, mode & 0777);
            if (rc < 0) throw JournalError::io(temporary, -rc);
            syncFile(fd, temporary, durability);
            rc = files_.close(file.release());
            if (rc < 0) throw JournalError::io(temporary, -rc);
        } catch (...) {
            file.reset();
            (void)files_.unlinkat(folderFd, staged, 0);
            throw;
        }
    }

    // Renames the filled temporary to `name` (at `url`) in the folder open as `folderFd`,
    // where that name must still be free, and syncs the folder. A failure removes the
    // temporary.
    void place(int folderFd, const fs::path& folderUrl, const std::string& fileName,
               const fs::path& url, const fs::path& temporary, const fs::path& root) {
        const std::string temporaryName = temporary.filename().string();
        const char* staged = temporaryName.c_str();
        const char* name = fileName.c_str();
        // Never over an item that turned up meanwhile: it is not the manifest's to replace.
        int rc = files_.renameat2(folderFd, staged, folderFd, name, RENAME_NOREPLACE);
        if (rc == -EINVAL) {
            rc = files_.linkat(folderFd, staged, folderFd, name, 0);
            if (rc == 0) rc = files_.unlinkat(folderFd, staged, 0);
        }
        if (rc < 0) {
            (void)files_.unlinkat(folderFd, staged, 0);
            if (rc == -EEXIST) throw JournalError::treeChanged(root);
            throw JournalError::io(url, -rc);
        }
        syncFolder(folderFd, folderUrl);
    }

    // The source file `name` of the folder, open for reading and confirmed a regular file.
    storage::UniqueFd openSource(TreeFolders::Level& folder, const std::string& name,
                                 const fs::path& url) {
        const std::optional<storage::FileStatus> before = statusIn(folder.fd.get(), name, url);
        if (!before) throw JournalError::treeChanged(url);
        if (before->isSymlink()) throw JournalError::unsafePath(url);
        if (!before->isRegular()) throw JournalError::treeChanged(url);
        const int fd = files_.openat(folder.fd.get(), name.c_str(), kFileFlags, 0);
        if (fd == -ELOOP) throw JournalError::unsafePath(url);
        if (fd == -ENOENT) throw JournalError::treeChanged(url);
        if (fd < 0) throw JournalError::io(url, -fd);
        storage::UniqueFd file(files_, fd);
        const storage::FileStatus opened = statusOf(fd, url);
        if (!opened.isRegular() || !sameItem(opened, *before)) {
            throw JournalError::treeChanged(url);
        }
        return file;
    }

    void copy(const fs::path& source, const fs::path& destination,
              const JournalTreeManifest& manifest, bool markerLayout) {
        if (markerLayout) {
            requireStagingName(destination);
            // A copy that was started and not finished is never trusted: it goes, as far as
            // it holds the manifest's items, and the copy starts over.
            if (JournalItem::at(destination, files_, JournalItem::Access::status).exists()) {
                remove(destination, manifest, std::nullopt);
            }
        }
        const Names names = copyUserNames(manifest);

        journalFile_.createDirectory(destination);
        Root made = openRoot(destination);
        if (made.error == ELOOP) throw JournalError::unsafePath(destination);
        if (made.error != 0) throw JournalError::treeChanged(destination);
        const storage::FileStatus madeStatus = made.status;
        TreeFolders targets(files_, made.url, std::move(made.fd));
        std::optional<TreeFolders> sources;

        const TreeFolders::Maker makeFolder = [this](TreeFolders::Level& parent,
                                                     const std::string& name, const fs::path& url) {
            const int rc = files_.mkdirat(parent.fd.get(), name.c_str(), 0777);
            if (rc == -EEXIST) return;
            if (rc < 0) throw JournalError::io(url, -rc);
            syncFolder(parent.fd.get(), parent.url);
        };
        const auto folderFailure = [&](const TreeFolders::Reached& reached,
                                       const fs::path& root) -> JournalError {
            if (reached.error == ELOOP) return JournalError::unsafePath(reached.at);
            return JournalError::treeChanged(root);
        };

        // Large files are copied a few at a time, each on a helper task, while the walk goes
        // on to the next: their hashing is what a copy of large files waits for. They are put
        // in place, and their entries reported, in manifest order, and everything else waits
        // until the large files before it are in place, so the tree grows as in a copy of one
        // file after another. Whatever is still under way when the walk fails is stopped and
        // its temporary removed.
        std::deque<Ahead> ahead;
        const struct Abandon {
            TreeRun& run;
            std::deque<Ahead>& ahead;
            ~Abandon() { run.abandon(ahead); }
        } abandon{*this, ahead};
        const std::size_t window = JournalTreeManifest::Hashing::standard().threads;
        const auto placeFirst = [&] {
            Ahead first = std::move(ahead.front());
            ahead.pop_front();
            if (first.filling) {
                first.filling->get();
                place(first.folder.get(), first.folderUrl, first.name, first.url, first.temporary,
                      destination);
            }
            fire(Point::copied(manifest.entries[first.index].path));
        };
        const auto placeAll = [&] {
            while (!ahead.empty())
                placeFirst();
        };

        for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
            const Entry& entry = manifest.entries[i];
            const bool large = !entry.isDirectory() && entry.size >= kHashBesideFrom;
            if (!large) {
                placeAll();
            } else if (ahead.size() >= window) {
                placeFirst();
            }
            try {
                if (!entry.path.empty()) {
                    const std::string name(nameOf(entry.path));
                    const TreeFolders::Reached reached =
                        targets.reach(parentOf(entry.path), &makeFolder);
                    if (!reached.level) throw folderFailure(reached, destination);
                    TreeFolders::Level& folder = *reached.level;
                    const std::string disk = targets.spelled(folder, name);
                    const fs::path url = folder.url / disk;
                    JournalTestHooks::consultReading(url);
                    // Whatever is already there stays: the inspection found it correct.
                    const bool present = statusIn(folder.fd.get(), disk, url).has_value();
                    if (large) {
                        ahead.push_back(present ? Ahead{.index = i}
                                                : copyAhead(i, entry, folder, disk, url, source,
                                                            sources, names, ahead.empty()));
                        continue;
                    }
                    if (!present) {
                        if (entry.isDirectory()) {
                            makeFolder(folder, disk, url);
                        } else {
                            copyFile(i, entry, folder, disk, url, source, destination, sources,
                                     names);
                        }
                    }
                }
            } catch (...) {
                // The files before this one go in first, as they would have; a failure among
                // them is the one reported.
                placeAll();
                throw;
            }
            fire(Point::copied(entry.path));
        }
        placeAll();

        // Folder bits last, deepest first: a folder without write permission still received
        // its files.
        for (auto entry = manifest.entries.rbegin(); entry != manifest.entries.rend(); ++entry) {
            if (!entry->isDirectory()) continue;
            const TreeFolders::Reached reached = targets.reach(entry->path);
            if (!reached.level) {
                if (reached.error == ELOOP) throw JournalError::unsafePath(reached.at);
                throw JournalError::io(reached.at, reached.error);
            }
            setPermissions(*reached.level, entry->permissions);
        }

        // The tree checked is the one made: a destination swapped meanwhile fails here.
        const JournalItem checked = JournalItem::at(destination, files_);
        if (!checked.exists() || !sameItem(checked.status(), madeStatus) ||
            !manifest.check(checked, false)) {
            throw JournalError::treeChanged(destination);
        }
        if (!markerLayout) return;
        const fs::path marker = targets.root().url / kMarker;
        const fs::path temporary = context_.temporary(marker, "-complete");
        checkCopyTemporary(temporary, temporary.filename().string(), names);
        const std::string data = manifest.markerData();
        publish(Target{targets.root(), std::string(kMarker), marker, temporary, destination},
                Content{.data = data}, 0600, JournalFile::Durability::full);
    }

    // The source file of `entry`, open for reading and confirmed a regular file, and where it
    // lies.
    std::pair<storage::UniqueFd, fs::path> openSourceOf(const Entry& entry,
                                                        const fs::path& sourceRoot,
                                                        std::optional<TreeFolders>& sources) {
        if (!sources) {
            Root root = openRoot(sourceRoot);
            if (root.error == ELOOP) throw JournalError::unsafePath(sourceRoot);
            if (root.error != 0) throw JournalError::treeChanged(sourceRoot);
            sources.emplace(files_, root.url, std::move(root.fd));
        }
        const TreeFolders::Reached from = sources->reach(parentOf(entry.path));
        if (!from.level) {
            if (from.error == ELOOP) throw JournalError::unsafePath(from.at);
            throw JournalError::treeChanged(sourceRoot / entry.path);
        }
        const std::string sourceName =
            sources->spelled(*from.level, std::string(nameOf(entry.path)));
        const fs::path source = from.level->url / sourceName;
        JournalTestHooks::consultReading(source);
        storage::UniqueFd file = openSource(*from.level, sourceName, source);
        return {std::move(file), source};
    }

    void copyFile(std::size_t index, const Entry& entry, TreeFolders::Level& folder,
                  const std::string& name, const fs::path& url, const fs::path& sourceRoot,
                  const fs::path& destinationRoot, std::optional<TreeFolders>& sources,
                  const Names& names) {
        const auto [file, source] = openSourceOf(entry, sourceRoot, sources);
        const fs::path temporary = context_.temporary(url, "-" + std::to_string(index));
        checkCopyTemporary(temporary, joined(folder.rel, temporary.filename().string()), names);
        publish(Target{folder, name, url, temporary, destinationRoot},
                Content{.sourceFd = file.get(),
                        .digest = *entry.sha256,
                        .source = source,
                        .size = entry.size},
                entry.permissions, JournalFile::Durability::barrier);
    }

    // A large file of the tree on its way: its temporary filled on a helper task (none for a
    // file already in place), then renamed to `name` in its folder.
    struct Ahead {
        std::size_t index = 0;
        // A descriptor of its own: the walk may leave the folder before the file is placed.
        storage::UniqueFd folder;
        fs::path folderUrl;
        std::string name;
        fs::path url;
        fs::path temporary;
        std::optional<base::Task<void>> filling;
    };

    // Starts the copy of the large file `entry` into its temporary beside `url`; `alone`
    // when no other is under way.
    Ahead copyAhead(std::size_t index, const Entry& entry, TreeFolders::Level& folder,
                    const std::string& name, const fs::path& url, const fs::path& sourceRoot,
                    std::optional<TreeFolders>& sources, const Names& names, bool alone) {
        auto [file, source] = openSourceOf(entry, sourceRoot, sources);
        fs::path temporary = context_.temporary(url, "-" + std::to_string(index));
        checkCopyTemporary(temporary, joined(folder.rel, temporary.filename().string()), names);
        const int dup = files_.dupfd(folder.fd.get());
        if (dup < 0) throw JournalError::io(folder.url, -dup);
        Ahead item{index, storage::UniqueFd(files_, dup), folder.url, name, url, temporary, {}};
        item.filling.emplace([this, &entry, folderFd = dup, temporary = std::move(temporary),
                              source = std::move(source), file = std::move(file),
                              alone](std::stop_token stop) {
            const std::unique_ptr<char[]> buffer(new char[kReadSize]);
            fill(folderFd, temporary,
                 Content{.sourceFd = file.get(),
                         .digest = *entry.sha256,
                         .source = source,
                         .size = entry.size,
                         .hashBeside = alone},
                 entry.permissions, JournalFile::Durability::barrier, buffer.get(), stop);
        });
        return item;
    }

    // Stops the copies under way and removes the temporaries they filled.
    void abandon(std::deque<Ahead>& ahead) noexcept {
        for (Ahead& item : ahead) {
            if (item.filling) item.filling->cancel();
        }
        for (Ahead& item : ahead) {
            if (!item.filling) continue;
            try {
                item.filling->get();
            } catch (...) {
                // A fill that failed took its temporary with it; the walk reports its own
                // failure.
                continue;
            }
            (void)files_.unlinkat(item.folder.get(), item.temporary.filename().c_str(), 0);
        }
        ahead.clear();
    }

    void setPermissions(TreeFolders::Level& folder, std::uint16_t permissions) {
        const mode_t mode = permissions & 0777;
        int rc = files_.fchmod(folder.fd.get(), mode);
        if (rc == -EBADF) {
            // A folder reached path-only (no read permission): changed through its own
            // descriptor's link, which names exactly that folder.
            const std::string self = "/proc/self/fd/" + std::to_string(folder.fd.get());
            rc = files_.fchmodat(AT_FDCWD, self.c_str(), mode, 0);
        }
        if (rc < 0) throw JournalError::io(folder.url, -rc);
    }

    // MARK: Removals

    void remove(const fs::path& path, const JournalTreeManifest& manifest,
                const std::optional<fs::path>& copy) {
        const JournalItem checked = JournalItem::at(path, files_);
        if (!manifest.check(checked, true)) throw JournalError::treeChanged(path);
        if (copy && !manifest.check(*copy, false, files_)) throw JournalError::treeChanged(*copy);
        if (!checked.exists()) return;
        Root root = openRoot(path);
        if (root.error == ENOENT) return;
        if (root.error == ELOOP) throw JournalError::unsafePath(path);
        // The tree removed is the one checked.
        if (root.error != 0 || !sameItem(root.status, checked.status())) {
            throw JournalError::treeChanged(path);
        }
        const storage::FileStatus rootStatus = root.status;
        const std::optional<storage::DirectoryHandle>& above = root.parent;
        TreeFolders tree(files_, root.url, std::move(root.fd));

        // The check found the marker, if any, correct; it goes first, so that a tree removed
        // in part never passes for a finished copy. Only a file can go under this name.
        const fs::path marker = tree.root().url / kMarker;
        if (statusIn(tree.root().fd.get(), std::string(kMarker), marker)) {
            const int rc = files_.unlinkat(tree.root().fd.get(), kMarker.data(), 0);
            if (rc < 0 && rc != -ENOENT) throw JournalError::io(marker, -rc);
            syncFolder(tree.root().fd.get(), tree.root().url);
        }

        for (auto entry = manifest.entries.rbegin(); entry != manifest.entries.rend(); ++entry) {
            if (entry->path.empty()) {
                if (!removeRoot(*above, tree.root().url, rootStatus)) continue;
            } else if (!removeEntry(tree, *entry)) {
                continue;
            }
            fire(Point::removed(entry->path));
        }
    }

    bool removeRoot(const storage::DirectoryHandle& above, const fs::path& url,
                    const storage::FileStatus& status) {
        JournalTestHooks::consultReading(url);
        const std::optional<storage::FileStatus> now = statusIn(above.fd(), above.name(), url);
        if (!now) return false;
        if (now->isSymlink()) throw JournalError::unsafePath(url);
        if (!sameItem(*now, status)) throw JournalError::treeChanged(url);
        const int rc = files_.unlinkat(above.fd(), above.name().c_str(), AT_REMOVEDIR);
        if (rc == -ENOENT) return false;
        if (rc < 0) throw JournalError::treeChanged(url);
        syncFolder(above.fd(), above.folder());
        return true;
    }

    // Removes one item below the root; false when it was already gone.
    bool removeEntry(TreeFolders& tree, const Entry& entry) {
        const TreeFolders::Reached reached = tree.reach(parentOf(entry.path));
        if (!reached.level) {
            if (reached.error == ELOOP) throw JournalError::unsafePath(reached.at);
            return false;
        }
        TreeFolders::Level& folder = *reached.level;
        const std::string name = tree.spelled(folder, std::string(nameOf(entry.path)));
        const fs::path url = folder.url / name;
        JournalTestHooks::consultReading(url);
        const std::optional<storage::FileStatus> status = statusIn(folder.fd.get(), name, url);
        if (!status) return false;
        if (status->isSymlink()) throw JournalError::unsafePath(url);
        if (entry.isDirectory()) {
            tree.forget(entry.path);
            // Only an empty folder goes; one that still holds anything is not the manifest's.
            const int rc = files_.unlinkat(folder.fd.get(), name.c_str(), AT_REMOVEDIR);
            if (rc == -ENOENT) return false;
            if (rc < 0) throw JournalError::treeChanged(url);
        } else {
            removeFile(folder, name, url, *status, *entry.sha256);
        }
        syncFolder(folder.fd.get(), folder.url);
        return true;
    }

    void removeFile(TreeFolders::Level& folder, const std::string& name, const fs::path& url,
                    const storage::FileStatus& status, const std::string& digest) {
        if (!status.isRegular()) throw JournalError::treeChanged(url);
        const int fd = files_.openat(folder.fd.get(), name.c_str(), kFileFlags, 0);
        if (fd == -ELOOP) throw JournalError::unsafePath(url);
        if (fd < 0) throw JournalError::io(url, -fd);
        const storage::UniqueFd file(files_, fd);
        const storage::FileStatus before = statusOf(fd, url);
        if (!before.isRegular() || !sameItem(before, status)) throw JournalError::treeChanged(url);
        if (digestOf(fd, url, walkBuffer()) != digest) throw JournalError::treeChanged(url);
        // Still the file that was hashed, under its name and unchanged while it was read.
        const storage::FileStatus after = statusOf(fd, url);
        const std::optional<storage::FileStatus> named = statusIn(folder.fd.get(), name, url);
        if (!named || !sameItem(*named, before) || after.size != before.size ||
            !sameTime(after.modified, before.modified) ||
            !sameTime(after.changed, before.changed)) {
            throw JournalError::treeChanged(url);
        }
        const int rc = files_.unlinkat(folder.fd.get(), name.c_str(), 0);
        if (rc < 0) throw JournalError::io(url, -rc);
    }

    const StepRunner& runner_;
    const StepRunner::Context& context_;
    std::shared_ptr<storage::FileSystem> fileSystem_;
    storage::FileSystem& files_;
    JournalFile journalFile_;
    storage::SyncOperations syncs_;
    storage::StagedWrite::Clone clone_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace

StepRunner::State StepRunner::inspectTree(const JournalOperation& operation,
                                          const Context& context) const {
    if (!operation.manifest ||
        (operation.op != Kind::copyTree && operation.op != Kind::removeTree)) {
        throw JournalError::invalidRecord("a tree operation without manifest");
    }
    if (operation.op == Kind::copyTree && !operation.to) {
        throw JournalError::invalidRecord("a copy without a destination");
    }
    return TreeRun(*this, context).inspect(operation);
}

void StepRunner::runTree(const JournalOperation& operation, const Context& context) const {
    if (!operation.manifest ||
        (operation.op != Kind::copyTree && operation.op != Kind::removeTree)) {
        throw JournalError::invalidRecord("a tree operation without manifest");
    }
    if (operation.op == Kind::copyTree && !operation.to) {
        throw JournalError::invalidRecord("a copy without a destination");
    }
    TreeRun(*this, context).run(operation);
}

}  // namespace velto::core
