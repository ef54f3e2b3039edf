// Ticket files: the writer every later write goes through, the one-time creation of a
// change's ticket, and the readers, strict or setting damaged tickets aside.

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

const base::Logger& logger() {
    static const base::Logger instance("PathFixup");
    return instance;
}

// A URL's path as the ticket names it: as given, without a trailing "/".
std::string pathOf(const fs::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// A pair's place: "/"-joined relative to the library when inside it, else the path as given.
std::string placeOf(const fs::path& url, const fs::path& root) {
    const std::string standardized = storage::PathAlias::standardized(url);
    if (auto relative = storage::PathAlias::relative(fs::path(standardized), root))
        return relative->string();
    return pathOf(url);
}

std::string creationText(const base::Uuid& recordID, PlanTime createdAt,
                         std::span<const PathFixupTicket::Move> moves, const fs::path& root,
                         const std::function<fs::path(const base::Uuid&)>& bubbleDirectory) {
    base::JsonWriter writer(
        base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    writer.beginObject();
    writer.key("candidates");
    writer.null();
    writer.key("createdAt");
    writer.string(PathFixupTicket::timeText(createdAt));
    writer.key("pairs");
    writer.beginArray();
    for (const PathFixupTicket::Move& move : moves) {
        PathFixupTicket::Pair pair;
        pair.uuid = move.uuid.uuidString();
        pair.oldPath = placeOf(move.old, root);
        pair.newPath = placeOf(move.newURL, root);
        pair.oldAbsolute = {pathOf(move.old)};
        pair.newAbsolute = {pathOf(move.newURL)};
        pair.scopes = {pathOf(move.newURL), pathOf(bubbleDirectory(move.uuid))};
        pair.encode(writer);
    }
    writer.endArray();
    writer.key("recordID");
    writer.string(recordID.uuidString());
    writer.key("status");
    writer.string(PathFixupTicket::pending);
    writer.endObject();
    return writer.take();
}

// A staging file that a failed creation leaves is removed without a flush: it is no ticket,
// only clutter.
void removeStaging(const storage::AtomicFile& files, const fs::path& staging,
                   const fs::path& target) {
    storage::FileSystem& fs = *files.staged().environment().fileSystem;
    if (!storage::FileIdentity::exists(fs, staging)) return;
    try {
        files.remove(staging, storage::Durability::visible);
    } catch (const StorageError& error) {
        JournalFile::throwJournalError(error, target);
    }
}

// A ticket read with what orders it.
struct Loaded {
    fs::path url;
    PathFixupTicket ticket;
    PlanTime created;
    struct timespec birth {};
};

Loaded load(const fs::path& url, storage::FileSystem& fs) {
    Loaded loaded{url, PathFixupTicket::read(url, fs), {}, {}};
    loaded.created = loaded.ticket.creationTime();
    try {
        loaded.birth = storage::FileIdentity::stat(fs, url).birth;
    } catch (const StorageError& error) {
        JournalFile::throwJournalError(error, url);
    }
    return loaded;
}

std::vector<PathFixupTicket::Entry> ordered(std::vector<Loaded> loaded) {
    std::ranges::stable_sort(loaded, [](const Loaded& a, const Loaded& b) {
        return std::forward_as_tuple(a.created, a.birth.tv_sec, a.birth.tv_nsec,
                                     a.url.filename().native()) <
               std::forward_as_tuple(b.created, b.birth.tv_sec, b.birth.tv_nsec,
                                     b.url.filename().native());
    });
    std::vector<PathFixupTicket::Entry> entries;
    entries.reserve(loaded.size());
    for (Loaded& each : loaded)
        entries.push_back({std::move(each.url), std::move(each.ticket)});
    return entries;
}

// What a ticket file's content or kind can never be read as a ticket for.
class NotATicketFile : public std::runtime_error {
public:
    NotATicketFile() : std::runtime_error("不是普通文件") {}
};

}  // namespace

void PathFixupTicket::write(const fs::path& to,
                            const storage::StorageEnvironment& environment) const {
    storage::FileSystem& fs = *environment.fileSystem;
    JournalPaths::noLinks(fs, to);
    const std::string bytes = encoded();
    const JournalFile file(environment);
    file.checkWritable(to);
    file.createDirectory(fs::path(storage::PathAlias::standardized(to)).parent_path());
    try {
        storage::AtomicFile(environment)
            .write(bytes, to, storage::Durability::barrier, storage::CreationMode::privateFile(),
                   storage::Staging::unique());
    } catch (const StorageError& error) {
        JournalFile::throwJournalError(error, to);
    }
}

bool PathFixupTicket::create(const base::Uuid& recordID, PlanTime createdAt,
                             std::span<const Move> moves, const fs::path& root,
                             const std::function<fs::path(const base::Uuid&)>& bubbleDirectory,
                             const fs::path& in, const storage::AtomicFile& files) {
    storage::FileSystem& fs = *files.staged().environment().fileSystem;
    const fs::path target = in / (recordID.uuidString() + ".json");
    JournalPaths::noLinks(fs, target);
    // A ticket filed before (by an earlier attempt to finish the record) may have been
    // advanced by the fix-up worker since; it is never written over.
    if (storage::FileIdentity::exists(fs, target)) return false;

    const std::string bytes = creationText(recordID, createdAt, moves, root, bubbleDirectory);
    const fs::path staging = in / (".velto-" + base::Uuid::random().uuidString() + ".tmp");
    JournalFile(files.staged().environment()).checkWritable(target);
    try {
        files.write(bytes, staging, storage::Durability::full, storage::CreationMode::privateFile(),
                    storage::Staging::unique());
        files.rename(staging, target);
        return true;
    } catch (const StorageError& error) {
        const bool filedMeanwhile = error.kind() == StorageError::Kind::io &&
                                    error.errorNumber() == EEXIST &&
                                    fs::path(error.location()) == target;
        removeStaging(files, staging, target);
        if (filedMeanwhile) return false;
        JournalFile::throwJournalError(error, target);
    } catch (...) {
        removeStaging(files, staging, target);
        throw;
    }
}

PathFixupTicket PathFixupTicket::read(const fs::path& url, storage::FileSystem& fs) {
    JournalPaths::noLinks(fs, url);
    std::string bytes;
    try {
        bytes = storage::readAll(fs, url, PlanJson::maxDocumentBytes);
    } catch (const StorageError& error) {
        // Larger than any ticket: unreadable as one, like text that is no JSON.
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == EFBIG) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                                "The given data was not valid JSON. (too large)");
        }
        JournalFile::throwJournalError(error, url);
    }
    return decoded(bytes);
}

std::vector<PathFixupTicket::Entry> PathFixupTicket::readOrdered(std::span<const fs::path> urls,
                                                                 storage::FileSystem& fs) {
    std::vector<Loaded> loaded;
    loaded.reserve(urls.size());
    for (const fs::path& url : urls)
        loaded.push_back(load(url, fs));
    return ordered(std::move(loaded));
}

PathFixupTicket::Reading PathFixupTicket::readOrderedSettingAside(
    std::span<const fs::path> urls, const storage::StorageEnvironment& environment) {
    storage::FileSystem& fs = *environment.fileSystem;
    Reading reading;
    std::vector<Loaded> loaded;
    loaded.reserve(urls.size());
    for (const fs::path& url : urls) {
        try {
            // A link in a ticket's place is refused like any link, never renamed or followed.
            JournalPaths::noLinks(fs, url);
            try {
                if (!storage::FileIdentity::stat(fs, url).isRegular()) throw NotATicketFile();
            } catch (const StorageError& error) {
                JournalFile::throwJournalError(error, url);
            }
            loaded.push_back(load(url, fs));
        } catch (const NotATicketFile& damage) {
            reading.setAside.push_back({url, setAside(url, damage, environment), damage.what()});
        } catch (const DecodingError& damage) {
            reading.setAside.push_back({url, setAside(url, damage, environment), damage.what()});
        }
    }
    reading.tickets = ordered(std::move(loaded));
    return reading;
}

std::vector<fs::path> PathFixupTicket::list(const fs::path& folder, storage::FileSystem& fs) {
    JournalPaths::noLinks(fs, folder);
    const JournalItem item = JournalItem::at(folder, fs);
    if (!item.exists()) return {};
    std::vector<fs::path> urls;
    for (const JournalItem::Child& child : item.children()) {
        if (child.name.starts_with('.')) continue;
        if (fs::path(child.name).extension() != ".json") continue;
        urls.push_back(folder / child.name);
    }
    return urls;
}

PathFixupTicket::Reading PathFixupTicket::readFolder(
    const fs::path& folder, const storage::StorageEnvironment& environment) {
    const std::vector<fs::path> urls = list(folder, *environment.fileSystem);
    return readOrderedSettingAside(urls, environment);
}

fs::path PathFixupTicket::setAside(const fs::path& url, const std::exception& damage,
                                   const storage::StorageEnvironment& environment) {
    const JournalFile file(environment);
    const std::string name = url.filename().native();
    fs::path destination = url.parent_path() / (name + ".corrupt");
    try {
        file.move(url, destination);
    } catch (const JournalError& error) {
        // An earlier damaged copy keeps its name; this one gets a name of its own.
        if (error.kind() != JournalError::Kind::io || error.errorNumber() != EEXIST) throw;
        destination =
            url.parent_path() / (name + "-" + base::Uuid::random().uuidString() + ".corrupt");
        file.move(url, destination);
    }
    logger().error("路径修复单无法读取，已移到 {}：{}", destination.filename().native(),
                   damage.what());
    return destination;
}

}  // namespace velto::core
