#include "VeltoCore/Index/FileEventWatcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Index/FileEventScope.hpp"
#include "VeltoCore/Index/FileEventSnapshot.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/RealPath.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_EXCL_UNLINK | IN_ONLYDIR;
// The root's parent, for the root's own name only; added to whatever else watches it.
constexpr std::uint32_t kParentMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kStructure = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// Reads of the event queue before the stop signal is looked at again.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kEventBuffer = 64 * 1024;

bool vanished(int negatedErrno) {
    return negatedErrno == -ENOENT || negatedErrno == -ENOTDIR || negatedErrno == -ELOOP;
}

// The kernel cannot give more watches: only polling can follow the library now.
bool outOfWatches(int negatedErrno) {
    return negatedErrno == -ENOSPC || negatedErrno == -ENOMEM;
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

std::string resolved(storage::FileSystem& fs, const fs::path& path) {
    auto real = storage::weaklyCanonicalPath(fs, path);
    if (real && real->is_absolute()) return storage::PathAlias::standardized(*real);
    return storage::PathAlias::standardized(path);
}

std::exception_ptr fileError(const std::string& path, int posixError) {
    return std::make_exception_ptr(LibraryError::unreadable(
        fs::path(path), std::make_exception_ptr(base::FileError::fromErrno(
                            posixError, base::FileOperation::read, path))));
}

}  // namespace

struct FileEventWatcher::State {
    struct Watch {
        std::string path;
        FileEventScope scope = FileEventScope::library;
        // Followed for its own changes (not only the parent watch of the root).
        bool active = false;
        bool top = false;
        bool parentOfRoot = false;
    };

    State(std::shared_ptr<storage::FileSystem> fileSystem, base::Clock& clock, Options options,
          FileEventSource::Failed failed, FileEventSource::Handler changed)
        : fileSystem(std::move(fileSystem)),
          fs(*this->fileSystem),
          clock(clock),
          options(options),
          failed(std::move(failed)),
          changed(std::move(changed)) {}

    std::shared_ptr<storage::FileSystem> fileSystem;
    storage::FileSystem& fs;
    base::Clock& clock;
    const Options options;
    const FileEventSource::Failed failed;
    const FileEventSource::Handler changed;

    std::string root;
    std::string rootParent;
    std::string rootName;
    // The library root first, then the storage folders.
    std::vector<std::pair<std::string, FileEventScope>> tops;
    std::vector<fs::path> storageFolders;

    storage::UniqueFd inotify;
    storage::UniqueFd stopSignal;
    storage::UniqueFd windowEnd;

    std::atomic<bool> polling{false};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> watchCount{0};
    std::atomic<std::thread::id> thread{};

    // From here on, only the watcher's thread (and the initializer before it starts).
    std::unordered_map<int, Watch> watches;
    std::map<std::string, int> byPath;
    std::vector<LibraryFileEvent> batch;
    std::unordered_set<std::string> seen;
    // Folders moved away, by the cookie that pairs them with where they went.
    std::unordered_map<std::uint32_t, std::string> movedAway;
    bool degrade = false;
    bool starting = true;
    base::TimerHandle timer;
    bool timerArmed = false;
    std::optional<FileEventSnapshot> firstSnapshot;
    std::set<std::string> reportedUnreadable;
    std::vector<std::uint64_t> buffer =
        std::vector<std::uint64_t>(kEventBuffer / sizeof(std::uint64_t));
    std::weak_ptr<State> weakSelf;

    // MARK: Watches

    void countWatches() {
        std::size_t count = 0;
        for (const auto& [wd, watch] : watches)
            count += watch.active ? 1 : 0;
        watchCount.store(count, std::memory_order_relaxed);
    }

    // Adds the watch of an open folder: by its descriptor, so that the kernel watches what
    // was opened and no link on the path can lead elsewhere.
    int addWatch(int fd, const std::string& path, std::uint32_t mask) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        int wd = fs.inotifyAddWatch(inotify.get(), proc, mask);
        if (wd == -ENOENT) {
            // No /proc: by name, refusing a link as the last component at least.
            wd = fs.inotifyAddWatch(inotify.get(), path.c_str(), mask | IN_DONT_FOLLOW);
        }
        return wd;
    }

    void remember(int wd, const std::string& path, FileEventScope scope, bool top) {
        Watch& watch = watches[wd];
        if (watch.active && watch.path != path) byPath.erase(watch.path);
        watch.path = path;
        watch.scope = scope;
        watch.active = true;
        watch.top = watch.top || top;
        byPath[path] = wd;
    }

    // Watches the open folder `fd` and every followed folder below it; with `report`, an
    // event for every item found, since they may have been made before the watch existed.
    // False once the kernel gives no more watches.
    bool watchTree(storage::UniqueFd fd, const std::string& path, FileEventScope scope, bool top,
                   bool report) {
        const int wd = addWatch(fd.get(), path, kFolderMask);
        if (outOfWatches(wd)) {
            degrade = true;
            return false;
        }
        if (wd < 0) {
            if (!vanished(wd)) lostTrack();
            return true;
        }
        remember(wd, path, scope, top);
        std::vector<std::string> folders;
        const int rc = storage::NameResolver::forEachEntry(
            fs, fd.get(), [&](std::string_view name, unsigned char type) {
                bool isFolder = type == DT_DIR;
                if (type == DT_UNKNOWN) {
                    const std::string name0(name);
                    struct ::statx status {};
                    if (fs.statx(fd.get(), name0.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE,
                                 &status) >= 0) {
                        isFolder = (status.stx_mode & S_IFMT) == S_IFDIR;
                    }
                }
                if (report) emit(LibraryFileEvent(joined(path, name), isFolder, false, true));
                if (isFolder && FileEventScopes::child(scope, name)) folders.emplace_back(name);
            });
        if (rc < 0 && !vanished(rc)) lostTrack();
        for (const std::string& name : folders) {
            const int child = fs.openat(fd.get(), name.c_str(), kFolderFlags, 0);
            if (child < 0) {
                if (!vanished(child)) lostTrack();
                continue;
            }
            if (!watchTree(storage::UniqueFd(fs, child), joined(path, name),
                           *FileEventScopes::child(scope, name), false, report)) {
                return false;
            }
        }
        return true;
    }

    // A folder that appeared below a watched one, reached refusing every link on its path.
    void watchNew(const std::string& path, FileEventScope scope, bool report) {
        const int fd = storage::openNoSymlinks(fs, fs::path(path), kFolderFlags);
        if (fd < 0) {
            if (!vanished(fd)) lostTrack();
            return;
        }
        watchTree(storage::UniqueFd(fs, fd), path, scope, false, report);
        countWatches();
    }

    // Watches one top folder. The negated errno when it cannot be opened.
    int watchTop(std::size_t index, bool report) {
        const auto& [path, scope] = tops[index];
        const int fd = fs.openat(AT_FDCWD, path.c_str(), kFolderFlags, 0);
        if (fd < 0) return fd;
        watchTree(storage::UniqueFd(fs, fd), path, scope, true, report);
        return 0;
    }

    // The root's parent, for the root's own name. False when it cannot be watched.
    bool watchRootParent() {
        if (rootName.empty()) return false;
        const int fd = fs.openat(AT_FDCWD, rootParent.c_str(), kFolderFlags, 0);
        if (fd < 0) return false;
        storage::UniqueFd owned(fs, fd);
        const int wd = addWatch(fd, rootParent, kParentMask);
        if (outOfWatches(wd)) degrade = true;
        if (wd < 0) return false;
        watches[wd].parentOfRoot = true;
        if (!watches[wd].active) watches[wd].path = rootParent;
        return true;
    }

    // Stops watching `folder` and everything below it.
    void unwatch(const std::string& folder) {
        std::vector<int> gone;
        for (auto it = byPath.lower_bound(folder); it != byPath.end(); ++it) {
            if (!isAtOrBelow(it->first, folder)) {
                if (it->first.compare(0, folder.size(), folder) != 0) break;
                continue;
            }
            gone.push_back(it->second);
        }
        for (int wd : gone) {
            auto found = watches.find(wd);
            if (found == watches.end()) continue;
            byPath.erase(found->second.path);
            if (found->second.parentOfRoot) {
                found->second.active = false;
                continue;
            }
            fs.inotifyRmWatch(inotify.get(), wd);
            watches.erase(found);
        }
        countWatches();
    }

    // A folder renamed within the followed area keeps its watches under the new path.
    void rebase(const std::string& from, const std::string& to) {
        std::vector<std::pair<std::string, int>> moving;
        for (auto it = byPath.lower_bound(from); it != byPath.end(); ++it) {
            if (isAtOrBelow(it->first, from)) {
                moving.emplace_back(it->first, it->second);
            } else if (it->first.compare(0, from.size(), from) != 0) {
                break;
            }
        }
        for (const auto& [path, wd] : moving)
            byPath.erase(path);
        for (const auto& [path, wd] : moving) {
            std::string now = to + path.substr(from.size());
            watches[wd].path = now;
            byPath[now] = wd;
        }
    }

    void forget(int wd) {
        auto found = watches.find(wd);
        if (found == watches.end()) return;
        auto at = byPath.find(found->second.path);
        if (at != byPath.end() && at->second == wd) byPath.erase(at);
        watches.erase(found);
        countWatches();
    }

    // After the queue overflowed: folders made meanwhile get their watches (those that
    // exist keep theirs; the kernel answers with the same watch).
    void resync() {
        for (std::size_t i = 0; i < tops.size() && !degrade; ++i)
            watchTop(i, false);
        watchRootParent();
        countWatches();
    }

    // MARK: Events

    void lostTrack() { emit(LibraryFileEvent(fs::path(root), true, true, false)); }

    void emit(LibraryFileEvent event) {
        std::string key = event.url.native();
        key.push_back('\0');
        key.push_back(static_cast<char>('0' + (event.isDirectory ? 1 : 0) +
                                        (event.directoryStructureChanged ? 2 : 0) +
                                        (event.requiresFullScan ? 4 : 0)));
        // One "full scan" per batch is enough, wherever it was asked for.
        if (event.requiresFullScan) key = std::string(1, '\0') + "full";
        if (!seen.insert(std::move(key)).second) return;
        batch.push_back(std::move(event));
        if (starting) return;
        if (batch.size() >= options.maximumBatch) {
            deliver();
        } else if (!timerArmed) {
            armTimer();
        }
    }

    void armTimer();

    void deliver() {
        if (timerArmed) {
            timer.cancel();
            timerArmed = false;
            std::uint64_t count = 0;
            fs.read(windowEnd.get(), &count, sizeof count);
        }
        // Folders moved out of the followed area: nothing below them concerns us any more.
        for (const auto& [cookie, path] : movedAway)
            unwatch(path);
        movedAway.clear();
        if (batch.empty()) return;
        std::vector<LibraryFileEvent> events;
        events.swap(batch);
        seen.clear();
        hand(std::move(events));
    }

    void hand(std::vector<LibraryFileEvent> events) {
        if (stopped.load()) return;
        try {
            changed(std::move(events));
        } catch (...) {
            report(std::current_exception());
        }
    }

    void report(std::exception_ptr error) {
        if (!failed) return;
        try {
            failed(std::move(error));
        } catch (...) {
        }
    }

    void handle(const struct inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            lostTrack();
            resync();
            return;
        }
        auto found = watches.find(event.wd);
        if (found == watches.end()) return;
        if ((event.mask & IN_IGNORED) != 0) {
            forget(event.wd);
            return;
        }
        const Watch watch = found->second;
        const std::string_view name =
            event.len > 0 ? std::string_view(event.name) : std::string_view();

        if (watch.parentOfRoot && !name.empty() && name == rootName) {
            lostTrack();
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                unwatch(root);
                watchTop(0, false);
                countWatches();
            } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                unwatch(root);
            }
        }
        if (!watch.active) return;
        if ((event.mask & IN_UNMOUNT) != 0) {
            lostTrack();
            return;
        }
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // A folder below reports its own removal or move through its parent.
            if (watch.top) {
                lostTrack();
                unwatch(watch.path);
            }
            return;
        }
        if (name.empty()) {
            // The root's permissions or owner changed: it may no longer be readable.
            if ((event.mask & IN_ATTRIB) != 0 && watch.top && watch.path == root) lostTrack();
            return;
        }

        const std::string path = joined(watch.path, name);
        const bool isFolder = (event.mask & IN_ISDIR) != 0;
        emit(LibraryFileEvent(path, isFolder, false, (event.mask & kStructure) != 0));
        if (!isFolder) return;
        const std::optional<FileEventScope> scope = FileEventScopes::child(watch.scope, name);
        if ((event.mask & IN_MOVED_FROM) != 0) {
            movedAway[event.cookie] = path;
        } else if ((event.mask & IN_DELETE) != 0) {
            unwatch(path);
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            auto from = movedAway.find(event.cookie);
            if (from != movedAway.end()) {
                const std::string old = from->second;
                movedAway.erase(from);
                auto was = byPath.find(old);
                if (scope && was != byPath.end() && watches[was->second].scope == *scope) {
                    rebase(old, path);
                    return;
                }
                unwatch(old);
            }
            if (scope) watchNew(path, *scope, false);
        } else if ((event.mask & IN_CREATE) != 0) {
            if (scope) watchNew(path, *scope, true);
        }
    }

    void readEvents() {
        char* bytes = reinterpret_cast<char*>(buffer.data());
        const std::size_t size = buffer.size() * sizeof(std::uint64_t);
        for (int round = 0; round < kReadsPerWake && !degrade; ++round) {
            const ssize_t got = fs.read(inotify.get(), bytes, size);
            if (got == -EINTR) continue;
            if (got == -EAGAIN || got == 0) return;
            if (got < 0) {
                report(fileError(root, static_cast<int>(-got)));
                lostTrack();
                degrade = true;
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(bytes + at);
                handle(*event);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (degrade) return;
            }
        }
    }

    // MARK: Polling

    void reportUnreadable(const FileEventSnapshot& snapshot) {
        std::set<std::string> now;
        for (const auto& folder : snapshot.unreadable()) {
            now.insert(folder.path);
            if (!reportedUnreadable.contains(folder.path)) {
                report(fileError(folder.path, folder.error));
            }
        }
        reportedUnreadable = std::move(now);
    }

    void poll(std::stop_token token) {
        std::optional<FileEventSnapshot> previous = std::move(firstSnapshot);
        firstSnapshot.reset();
        base::Clock::Duration interval = options.minimumPollInterval;
        while (!token.stop_requested() && !stopped.load()) {
            if (!clock.sleepUntil(clock.now() + interval, token)) return;
            const base::Clock::Instant started = clock.now();
            try {
                FileEventSnapshot next(fs, fs::path(root), storageFolders,
                                       previous ? &*previous : nullptr);
                const base::Clock::Duration cost = clock.now() - started;
                interval = std::clamp<base::Clock::Duration>(cost * options.pollCostFactor,
                                                             options.minimumPollInterval,
                                                             options.maximumPollInterval);
                reportUnreadable(next);
                if (previous) {
                    std::vector<LibraryFileEvent> events = next.changes(*previous);
                    if (!events.empty()) hand(std::move(events));
                }
                previous = std::move(next);
            } catch (const base::CancellationError&) {
                return;
            } catch (...) {
                report(std::current_exception());
            }
        }
    }

    // The kernel refused a watch while running: hand over what was gathered with a request
    // for a full scan, and poll from now on.
    void switchToPolling(std::stop_token token) {
        inotify.reset();
        watches.clear();
        byPath.clear();
        polling.store(true);
        watchCount.store(0);
        // The first pass compares with what is there before the full scan is asked for, so
        // that nothing changed after the rescan's start goes unseen.
        try {
            firstSnapshot.emplace(fs, fs::path(root), storageFolders);
        } catch (...) {
            report(std::current_exception());
        }
        lostTrack();
        deliver();
        poll(std::move(token));
    }

    // MARK: The thread

    void run(std::stop_token token) {
        thread.store(std::this_thread::get_id());
        if (polling.load()) {
            poll(std::move(token));
            return;
        }
        starting = false;
        if (!batch.empty()) armTimer();
        while (!stopped.load() && !token.stop_requested()) {
            struct pollfd fds[3] = {{inotify.get(), POLLIN, 0},
                                    {stopSignal.get(), POLLIN, 0},
                                    {windowEnd.get(), POLLIN, 0}};
            const int ready = fs.poll(fds, 3, -1);
            if (ready == -EINTR) continue;
            if (ready < 0) {
                report(fileError(root, -ready));
                degrade = true;
            } else {
                if ((fds[1].revents & POLLIN) != 0) break;
                if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) readEvents();
                if ((fds[2].revents & POLLIN) != 0) deliver();
            }
            if (degrade) {
                switchToPolling(std::move(token));
                return;
            }
        }
        if (timerArmed) timer.cancel();
        timerArmed = false;
    }
};

void FileEventWatcher::State::armTimer() {
    timerArmed = true;
    // The timer only signals the watcher's thread; it never touches the batch.
    timer = clock.schedule(clock.now() + options.coalescing, [alive = weakSelf] {
        if (std::shared_ptr<State> state = alive.lock()) {
            const std::uint64_t one = 1;
            state->fs.write(state->windowEnd.get(), &one, sizeof one);
        }
    });
}

// MARK: FileEventWatcher

FileEventWatcher::FileEventWatcher(fs::path rootURL, std::vector<fs::path> additionalURLs,
                                   FileEventSource::Failed failed, FileEventSource::Handler changed,
                                   std::shared_ptr<storage::FileSystem> fileSystem,
                                   base::Clock& clock, Options options)
    : state_(std::make_shared<State>(std::move(fileSystem), clock, options, std::move(failed),
                                     std::move(changed))) {
    State& state = *state_;
    state.weakSelf = state_;
    storage::FileSystem& fs = state.fs;

    state.root = resolved(fs, rootURL);
    const std::size_t slash = state.root.rfind('/');
    if (state.root != "/" && slash != std::string::npos) {
        state.rootParent = slash == 0 ? "/" : state.root.substr(0, slash);
        state.rootName = state.root.substr(slash + 1);
    }
    state.tops.emplace_back(state.root, FileEventScope::library);
    for (const fs::path& folder : additionalURLs) {
        std::string path = resolved(fs, folder);
        state.tops.emplace_back(path, FileEventScopes::top(false, fs::path(path)));
        state.storageFolders.emplace_back(std::move(path));
    }

    const int stopFd = fs.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int windowFd = fs.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd >= 0) state.stopSignal = storage::UniqueFd(fs, stopFd);
    if (windowFd >= 0) state.windowEnd = storage::UniqueFd(fs, windowFd);
    if (stopFd < 0 || windowFd < 0) throw LibraryError::watchingFailed(fs::path(state.root));

    const int inotifyFd = fs.inotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd >= 0) {
        state.inotify = storage::UniqueFd(fs, inotifyFd);
        const int rootOpened = state.watchTop(0, false);
        for (std::size_t i = 1; i < state.tops.size() && !state.degrade; ++i)
            state.watchTop(i, false);
        const bool parentWatched = !state.degrade && state.watchRootParent();
        if (!state.degrade && rootOpened < 0 && (rootOpened != -ENOENT || !parentWatched)) {
            throw LibraryError::watchingFailed(fs::path(state.root));
        }
        state.countWatches();
    }
    if (inotifyFd < 0 || state.degrade) {
        // The kernel gives no instance or not enough watches: poll.
        state.inotify.reset();
        state.watches.clear();
        state.byPath.clear();
        state.batch.clear();
        state.seen.clear();
        state.degrade = false;
        state.watchCount.store(0);
        state.polling.store(true);
        state.firstSnapshot.emplace(fs, fs::path(state.root), state.storageFolders);
    }
    thread_.emplace(base::Task<void>::detached(
        [state = state_](std::stop_token token) { state->run(std::move(token)); }));
}

FileEventWatcher::~FileEventWatcher() {
    stop();
    // A stop made from the handler returns before the thread ends, and may still be using
    // the handle: the handle goes only once the thread is done with it.
    if (thread_ && state_->thread.load() != std::this_thread::get_id()) thread_->wait();
}

void FileEventWatcher::stop() {
    State& state = *state_;
    if (state.stopped.exchange(true)) return;
    const std::uint64_t one = 1;
    state.fs.write(state.stopSignal.get(), &one, sizeof one);
    // From the handler itself the thread ends once the handler returns; the task handle
    // belongs to the owner's thread and is not touched here.
    if (state.thread.load() == std::this_thread::get_id()) return;
    if (!thread_) return;
    thread_->cancel();
    thread_->wait();
}

bool FileEventWatcher::isPolling() const {
    return state_->polling.load();
}

std::size_t FileEventWatcher::watchCount() const {
    return state_->watchCount.load(std::memory_order_relaxed);
}

std::unique_ptr<FileEventSubscription> SystemFileEventSource::start(
    const std::vector<fs::path>& roots, Failed failed, Handler handler) {
    if (roots.empty()) throw std::invalid_argument("file watching needs the library root");
    std::vector<fs::path> additional(roots.begin() + 1, roots.end());
    return std::make_unique<FileEventWatcher>(roots.front(), std::move(additional),
                                              std::move(failed), std::move(handler), fileSystem_,
                                              clock_, options_);
}

}  // namespace velto::core
