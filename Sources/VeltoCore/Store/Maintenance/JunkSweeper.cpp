#include "VeltoCore/Store/Maintenance/JunkSweeper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Report = JunkSweep::Report;
using Examined = JunkSweep::Examined;

constexpr const char* kBlankBoardReason = "空白、从未编辑过的白板";
constexpr const char* kEmptyFolderReason = "没有任何消息的空目录";
// Far above 30 runs of any library's sweeps.
constexpr std::size_t kLogReadLimit = std::size_t{64} << 20;

std::string folded(const fs::path& path) {
    return storage::PathAlias::fold(storage::PathAlias::standardized(path));
}

// Whether `path` lies strictly inside `folder`, component by component.
bool isInside(const fs::path& path, const fs::path& folder) {
    const fs::path inner(folded(path));
    const fs::path outer(folded(folder));
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == inner.end() || *a != *b) return false;
    }
    return a != inner.end();
}

JunkSweep::Date dateOf(const struct timespec& time) {
    return JunkSweep::Date{std::chrono::seconds{time.tv_sec} +
                           std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::nanoseconds{time.tv_nsec})};
}

double age(JunkSweep::Date since, const JunkSweep::Keep& keep) {
    return std::chrono::duration<double>(keep.now - since).count();
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A failed removal: where it failed and the errno.
struct Failure {
    fs::path at;
    int error = 0;
};

// Removes the entry `examined` of the folder open as `parentFd`, bottom-up: a file only while
// it is still the file that was judged, a folder's judged entries and then the folder itself
// with rmdir, which fails when anything else has appeared in it. An entry already gone counts
// as removed; one that changed is left in place, so its folder's rmdir reports it.
std::optional<Failure> removeExamined(storage::FileSystem& files, int parentFd,
                                      const Examined& examined, const fs::path& url) {
    if (!examined.folder) {
        const auto now = storage::FileStatus::at(files, parentFd, examined.name);
        if (!now) return std::nullopt;
        if (now->device != examined.device || now->inode != examined.inode ||
            now->size != examined.size || !sameTime(now->modified, examined.modified)) {
            return std::nullopt;
        }
        const int removed = files.unlinkat(parentFd, examined.name.c_str(), 0);
        if (removed < 0 && removed != -ENOENT) return Failure{url, -removed};
        return std::nullopt;
    }
    const int fd = files.openat(parentFd, examined.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -ENOENT) return std::nullopt;
    if (fd < 0) return Failure{url, -fd};
    {
        storage::UniqueFd folder(files, fd);
        struct ::statx record {};
        if (files.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record) < 0) {
            return Failure{url, EIO};
        }
        const auto status = storage::FileStatus::from(record);
        // Another folder in its place holds nothing that was judged.
        if (status.device != examined.device || status.inode != examined.inode) {
            return Failure{url, ENOTEMPTY};
        }
        for (const Examined& entry : examined.entries) {
            if (auto failure = removeExamined(files, fd, entry, url / entry.name)) return failure;
        }
    }
    const int removed = files.unlinkat(parentFd, examined.name.c_str(), AT_REMOVEDIR);
    if (removed < 0 && removed != -ENOENT) return Failure{url, -removed};
    return std::nullopt;
}

std::string describeFailure(const fs::path& at, int error) {
    return at.native() + "：" +
           FileErrorMessage::describe(storage::StorageError::io(at.native(), error));
}

// The folder's names; a folder listed before is listed again from its start.
std::vector<std::string> listing(storage::FileSystem& files, int folderFd) {
    std::vector<std::string> names;
    if (files.lseek(folderFd, 0, SEEK_SET) < 0) return {};
    if (storage::NameResolver::forEachEntry(
            files, folderFd, [&](std::string_view name) { names.emplace_back(name); }) < 0) {
        return {};
    }
    return names;
}

// "cleanup.broken-2026-12-16T02-13-52Z-<UUID>.json": the time with "-" for ":", usable as a
// name everywhere, and a fresh UUID, so no earlier copy is ever replaced.
std::string quarantineName(JunkSweep::Date now) {
    std::string time = base::Iso8601::format(now);
    std::replace(time.begin(), time.end(), ':', '-');
    return "cleanup.broken-" + time + "-" + base::Uuid::random().uuidString() + ".json";
}

std::vector<Report> decodeLog(std::string_view bytes) {
    const base::JsonNode root =
        base::JsonReader::parse(bytes, base::JsonReadOptions{.maxDepth = 16});
    const base::JsonNode* runs = root.find("runs");
    if (runs == nullptr || !runs->isArray()) {
        throw base::JsonError(base::JsonError::Kind::typeMismatch, "sweep log: no \"runs\"");
    }
    std::vector<Report> reports;
    for (const base::JsonNode& run : runs->asArray())
        reports.push_back(Report::decode(run));
    return reports;
}

std::string encodeLog(const std::vector<Report>& reports) {
    base::JsonNode::Array runs;
    for (const Report& report : reports)
        runs.push_back(report.json());
    base::JsonObject log;
    log.set("runs", base::JsonNode(std::move(runs)));
    return base::JsonWriter::write(
        base::JsonNode(std::move(log)),
        base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = false});
}

// The log's bytes; nothing when there is no log.
std::optional<std::string> readLog(storage::FileSystem& files, const fs::path& log) {
    try {
        return storage::readAll(files, log, kLogReadLimit);
    } catch (const storage::StorageError& error) {
        if (error.kind() == storage::StorageError::Kind::io && error.errorNumber() == ENOENT) {
            return std::nullopt;
        }
        throwCoreError(error, log);
    }
}

}  // namespace

// The folders a sweep works in, each opened once. The package and the library are trusted
// roots for as long as the sweep runs, so every folder below them is reached from their
// descriptors, beneath them and refusing every link.
struct JunkSweeper::Places {
    fs::path library;
    fs::path libraryInbox;
    std::shared_ptr<const storage::TrustedRoot> packageRoot;
    std::shared_ptr<const storage::TrustedRoot> libraryRoot;
    std::optional<storage::DirectoryHandle> inbox;
    std::optional<storage::DirectoryHandle> workingFolders;
    // The working folders' names by conversation, in listing order: the folder is listed once
    // per sweep, not once per conversation.
    std::map<base::Uuid, std::vector<std::string>> workingNames;
};

JunkSweeper::JunkSweeper(BubbleStorage storage, storage::StorageEnvironment environment,
                         std::shared_ptr<LibraryGate> gate)
    : storage_(std::move(storage)), environment_(std::move(environment)), gate_(std::move(gate)) {}

fs::path JunkSweeper::logLocation(const fs::path& library) const {
    return storage_.layout().diagnostics(storage::LibraryRoot::resolve(files(), library)) /
           "cleanup.json";
}

std::set<base::Uuid> JunkSweeper::sessionIDs(int folderFd) const {
    std::set<base::Uuid> ids;
    for (const std::string& name : listing(files(), folderFd)) {
        if (const auto uuid = base::Uuid::parse(name)) ids.insert(*uuid);
    }
    return ids;
}

Report JunkSweeper::sweep(const fs::path& library, const LibraryTree& tree,
                          const JunkSweep::Keep& keep) {
    return gate_->withEntry("sweepJunk", [&] {
        Report report;
        report.at = keep.now;
        const StoreLayout& layout = storage_.layout();

        Places places;
        places.library = library;
        places.libraryInbox = library / ".velto" / "inbox";
        try {
            places.packageRoot =
                storage::PathGuard::openRoot(environment_.fileSystem, layout.package());
            if (auto inbox = storage::DirectoryHandle::open(files(), layout.inboxRoot())) {
                places.inbox.emplace(std::move(*inbox));
            }
        } catch (const storage::StorageError&) {
            // No package to sweep in: only the library's working folders are looked at.
        }
        try {
            places.libraryRoot = storage::PathGuard::openRoot(environment_.fileSystem, library);
            if (auto inbox = storage::DirectoryHandle::open(files(), places.libraryInbox)) {
                places.workingFolders.emplace(std::move(*inbox));
            }
        } catch (const storage::StorageError&) {
        }

        std::set<base::Uuid> ids;
        if (places.inbox) ids = sessionIDs(places.inbox->fd());
        if (places.workingFolders) {
            for (const std::string& name : listing(files(), places.workingFolders->fd())) {
                const auto uuid = base::Uuid::parse(name);
                if (!uuid) continue;
                ids.insert(*uuid);
                places.workingNames[*uuid].push_back(name);
            }
        }

        std::vector<fs::path> boards{layout.libraryBoards(library)};
        for (const Bubble& bubble : tree.allBubbles()) {
            if (bubble.uuid()) boards.push_back(layout.boards(*bubble.uuid()));
        }
        for (const base::Uuid& id : ids)
            boards.push_back(layout.inboxBoards(id));

        if (places.packageRoot) {
            for (const fs::path& folder : boards) {
                auto handle = storage::DirectoryHandle::open(files(), folder);
                if (!handle) continue;
                for (const std::string& name : listing(files(), handle->fd())) {
                    if (name.starts_with('.')) continue;
                    const fs::path url = folder / name;
                    Examined examined;
                    if (!JunkSweep::isBlankBoardAt(files(), handle->fd(), name, url, keep, false,
                                                   &examined)) {
                        continue;
                    }
                    const JunkSweep::Item item{JunkSweep::Kind::blankBoard, url.native(),
                                               kBlankBoardReason};
                    remove(handle->fd(), examined, url, &item, report);
                }
            }
        }

        for (const base::Uuid& id : ids) {
            if (keep.sessions.contains(id)) continue;
            sweepSession(id, places, keep, report);
        }
        return report;
    });
}

void JunkSweeper::sweepSession(const base::Uuid& id, const Places& places,
                               const JunkSweep::Keep& keep, Report& report) const {
    const StoreLayout& layout = storage_.layout();
    const fs::path inbox = layout.inbox(id);
    const std::string inboxName = id.lowercaseString();
    const std::string fileStem = id.uuidString();
    const fs::path history = inbox / "history";
    const fs::path recordURL = history / (fileStem + ".json");
    const fs::path logURL = history / (fileStem + ".jsonl");
    const fs::path ledgerURL = history / (fileStem + ".turnlog");
    const fs::path boards = inbox / "白板";

    // The inbox folder and its history folder, opened without following a link; a link or a
    // failure to open keeps the conversation.
    storage::UniqueFd inboxFd;
    storage::UniqueFd historyFd;
    if (places.inbox) {
        const int fd = files().openat(places.inbox->fd(), inboxName.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) {
            inboxFd = storage::UniqueFd(files(), fd);
        } else if (fd != -ENOENT) {
            return;
        }
    }
    if (inboxFd.get() >= 0) {
        struct ::statx adoption {};
        const int found = files().statx(inboxFd.get(), "adoption.json", AT_SYMLINK_NOFOLLOW,
                                        storage::kStatusMask, &adoption);
        if (found != -ENOENT) return;
        const int fd = files().openat(inboxFd.get(), "history",
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) {
            historyFd = storage::UniqueFd(files(), fd);
        } else if (fd != -ENOENT) {
            return;
        }
    }
    const auto exists = [&](const std::string& name) -> std::optional<bool> {
        if (historyFd.get() < 0) return false;
        struct ::statx record {};
        const int found = files().statx(historyFd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW,
                                        storage::kStatusMask, &record);
        if (found == -ENOENT) return false;
        if (found < 0) return std::nullopt;
        return true;
    };

    std::vector<std::string> working;
    if (const auto found = places.workingNames.find(id); found != places.workingNames.end()) {
        working = found->second;
    }

    const auto hasRecord = exists(fileStem + ".json");
    const auto hasLog = exists(fileStem + ".jsonl");
    if (!hasRecord || !hasLog) return;
    std::string reason;
    if (*hasRecord) {
        std::optional<SessionRecord> record;
        try {
            const auto bytes = storage_.read(recordURL);
            if (!bytes) return;
            record = SessionRecord::fromBytes(*bytes);
        } catch (const std::exception&) {
            return;
        }
        if (record->id != id || record->kind != SessionKind::new_ || record->bubbleID ||
            record->bubbleUUID) {
            return;
        }
        if (folded(fs::path(folded(record->workingDirectory)).parent_path()) !=
            folded(places.libraryInbox)) {
            return;
        }
        if (age(record->updatedAt, keep) < keep.sessionAge) return;
        reason = "没有用户消息的新对话「" + record->title + "」";
    } else {
        if ((working.empty() && inboxFd.get() < 0) || *hasLog) return;
        for (const std::string& name : working) {
            const auto status = storage::FileStatus::at(files(), places.workingFolders->fd(), name);
            if (age(status ? dateOf(status->modified) : keep.now, keep) < keep.sessionAge) return;
        }
        if (inboxFd.get() >= 0) {
            struct ::statx record {};
            const bool read =
                files().statx(inboxFd.get(), "", AT_EMPTY_PATH, storage::kStatusMask, &record) >= 0;
            const auto since = read ? dateOf(storage::FileStatus::from(record).modified) : keep.now;
            if (age(since, keep) < keep.sessionAge) return;
        }
        reason = kEmptyFolderReason;
    }

    if (*hasLog) {
        std::optional<std::vector<SessionEvent>> events;
        try {
            const auto bytes = storage_.read(logURL);
            if (!bytes) return;
            events = JunkSweep::events(*bytes);
        } catch (const std::exception&) {
            return;
        }
        if (!events || !JunkSweep::onlyVeltoWords(*events)) return;
    }

    const std::string own[] = {folded(recordURL), folded(logURL), folded(ledgerURL)};
    const auto allowed = [&](const fs::path& url) {
        const std::string path = folded(url);
        if (std::find(std::begin(own), std::end(own), path) != std::end(own)) return true;
        return isInside(url, boards) && JunkSweep::isBlankBoard(files(), url, keep, true);
    };
    Examined inboxExamined;
    if (inboxFd.get() >= 0 && !JunkSweep::holdsNothingAt(files(), places.inbox->fd(), inboxName,
                                                         inbox, allowed, &inboxExamined)) {
        return;
    }
    std::vector<Examined> workingExamined(working.size());
    for (std::size_t i = 0; i < working.size(); ++i) {
        if (!JunkSweep::holdsNothingAt(files(), places.workingFolders->fd(), working[i],
                                       places.libraryInbox / working[i], {}, &workingExamined[i])) {
            return;
        }
    }

    for (std::size_t i = 0; i < working.size(); ++i) {
        if (workingExamined[i].name.empty()) continue;
        if (!remove(places.workingFolders->fd(), workingExamined[i],
                    places.libraryInbox / working[i], nullptr, report)) {
            return;
        }
    }
    if (!inboxExamined.name.empty() &&
        !remove(places.inbox->fd(), inboxExamined, inbox, nullptr, report)) {
        return;
    }
    const fs::path booked = working.empty() ? inbox : places.libraryInbox / working.front();
    report.removed.push_back(
        JunkSweep::Item{JunkSweep::Kind::emptySession, booked.native(), reason});
}

bool JunkSweeper::remove(int parentFd, const Examined& examined, const fs::path& url,
                         const JunkSweep::Item* item, Report& report) const {
    if (isInside(url, storage_.layout().package())) {
        try {
            storage_.checked(url);
        } catch (const std::exception& error) {
            report.errors.push_back(url.native() + "：" + FileErrorMessage::describe(error));
            return false;
        }
    }
    if (const auto failure = removeExamined(files(), parentFd, examined, url)) {
        report.errors.push_back(describeFailure(failure->at, failure->error));
        return false;
    }
    if (item != nullptr) report.removed.push_back(*item);
    return true;
}

void JunkSweeper::record(const Report& report, const fs::path& library) {
    if (report.removed.empty() && report.errors.empty()) return;
    gate_->withEntry("recordSweep", [&] {
        const fs::path log = logLocation(library);
        StorageFiles::requireNoSymlinks(files(), log);
        std::vector<Report> runs;
        if (const auto bytes = readLog(files(), log)) {
            try {
                runs = decodeLog(*bytes);
            } catch (const base::JsonError&) {
                // Kept aside rather than overwritten: what it held may still be read by hand.
                const fs::path aside = log.parent_path() / quarantineName(report.at);
                try {
                    storage::AtomicFile(environment_).rename(log, aside);
                } catch (const storage::StorageError& error) {
                    throwCoreError(error, log);
                }
                runs.clear();
            }
        }
        runs.push_back(report);
        if (runs.size() > kLoggedRuns) {
            runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kLoggedRuns));
        }
        const std::string bytes = encodeLog(runs);
        try {
            storage::Directories(environment_).create(log.parent_path());
            storage::Writability::check(files(), log);
            storage::AtomicFile(environment_)
                .write(bytes, log, storage::Durability::barrier,
                       storage::CreationMode::privateFile(), storage::Staging::unique());
        } catch (const storage::StorageError& error) {
            throwCoreError(error, log);
        }
    });
}

std::vector<Report> JunkSweeper::sweepLog(const fs::path& library) const {
    const fs::path log = logLocation(library);
    const auto bytes = readLog(files(), log);
    if (!bytes) return {};
    return decodeLog(*bytes);
}

}  // namespace velto::core
