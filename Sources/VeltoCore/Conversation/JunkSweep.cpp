#include "VeltoCore/Conversation/JunkSweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Whiteboard/BoardFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using base::JsonError;
using base::JsonNode;

// Far above any board that was never edited; a larger file is not blank.
constexpr std::size_t kBoardReadLimit = std::size_t{16} << 20;

JunkSweep::Date dateOf(const struct timespec& time) {
    return JunkSweep::Date{std::chrono::seconds{time.tv_sec} +
                           std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::nanoseconds{time.tv_nsec})};
}

double secondsBetween(JunkSweep::Date earlier, JunkSweep::Date later) {
    return std::chrono::duration<double>(later - earlier).count();
}

JunkSweep::Examined examinedOf(const std::string& name, const storage::FileStatus& status) {
    JunkSweep::Examined examined;
    examined.name = name;
    examined.folder = status.isDirectory();
    examined.device = status.device;
    examined.inode = status.inode;
    examined.size = status.size;
    examined.modified = status.modified;
    return examined;
}

// The whole regular file `name` in the folder, read without following a link and without
// blocking; nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> readAt(storage::FileSystem& files, int folderFd, const std::string& name,
                                  std::size_t limit, storage::FileStatus* status) {
    const int fd = files.openat(folderFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return std::nullopt;
    storage::UniqueFd file(files, fd);
    struct ::statx record {};
    if (files.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &record) < 0) return std::nullopt;
    *status = storage::FileStatus::from(record);
    if (!status->isRegular() || static_cast<std::size_t>(status->size) > limit) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status->size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) return std::nullopt;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t got = files.read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got == -EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const JsonNode& required(const JsonNode& object, std::string_view key, base::JsonKind kind) {
    const JsonNode* node = object.find(key);
    if (node == nullptr || node->kind() != kind) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "sweep report: \"" + std::string(key) + "\" missing or of the wrong kind");
    }
    return *node;
}

}  // namespace

const char* JunkSweep::name(Kind kind) {
    switch (kind) {
        case Kind::emptySession:
            return "emptySession";
        case Kind::emptyHistory:
            return "emptyHistory";
        case Kind::blankBoard:
            return "blankBoard";
    }
    return "emptySession";
}

std::optional<JunkSweep::Kind> JunkSweep::kind(std::string_view name) {
    for (Kind kind : {Kind::emptySession, Kind::emptyHistory, Kind::blankBoard}) {
        if (name == JunkSweep::name(kind)) return kind;
    }
    return std::nullopt;
}

JsonNode JunkSweep::Report::json() const {
    JsonNode::Array items;
    for (const Item& item : removed) {
        base::JsonObject object;
        object.set("kind", JsonNode(name(item.kind)));
        object.set("path", JsonNode(item.path));
        object.set("reason", JsonNode(item.reason));
        items.emplace_back(std::move(object));
    }
    JsonNode::Array texts;
    for (const std::string& error : errors)
        texts.emplace_back(error);
    base::JsonObject object;
    object.set("at", JsonNode(base::Iso8601::format(at)));
    object.set("removed", JsonNode(std::move(items)));
    object.set("errors", JsonNode(std::move(texts)));
    return JsonNode(std::move(object));
}

JunkSweep::Report JunkSweep::Report::decode(const JsonNode& node) {
    if (!node.isObject()) throw JsonError(JsonError::Kind::typeMismatch, "sweep report: no object");
    Report report;
    const auto at = conversationDate(required(node, "at", base::JsonKind::string).asString());
    if (!at) throw JsonError(JsonError::Kind::invalidValue, "sweep report: \"at\" is no date");
    report.at = *at;
    for (const JsonNode& item : required(node, "removed", base::JsonKind::array).asArray()) {
        if (!item.isObject()) throw JsonError(JsonError::Kind::typeMismatch, "sweep item");
        const auto itemKind = kind(required(item, "kind", base::JsonKind::string).asString());
        if (!itemKind) throw JsonError(JsonError::Kind::invalidValue, "sweep item: unknown kind");
        report.removed.push_back(Item{*itemKind,
                                      required(item, "path", base::JsonKind::string).asString(),
                                      required(item, "reason", base::JsonKind::string).asString()});
    }
    for (const JsonNode& error : required(node, "errors", base::JsonKind::array).asArray()) {
        if (!error.isString()) throw JsonError(JsonError::Kind::typeMismatch, "sweep error");
        report.errors.push_back(error.asString());
    }
    return report;
}

bool JunkSweep::Keep::mentions(const fs::path& url) const {
    const std::string name = url.filename().native();
    const std::string& whole = url.native();
    return std::any_of(references.begin(), references.end(), [&](const std::string& text) {
        return (!name.empty() && text.find(name) != std::string::npos) ||
               text.find(whole) != std::string::npos;
    });
}

std::optional<std::vector<SessionEvent>> JunkSweep::events(std::string_view jsonl) {
    std::vector<SessionEvent> events;
    std::size_t start = 0;
    while (start <= jsonl.size()) {
        std::size_t end = jsonl.find('\n', start);
        if (end == std::string_view::npos) end = jsonl.size();
        const std::string_view line = jsonl.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \r") == std::string_view::npos) continue;
        try {
            events.push_back(SessionEntry::fromLine(line).event);
        } catch (const JsonError&) {
            return std::nullopt;
        }
    }
    return events;
}

bool JunkSweep::onlyVeltoWords(const std::vector<SessionEvent>& events) {
    return std::all_of(events.begin(), events.end(), [](const SessionEvent& event) {
        return event.kind == SessionEvent::Kind::assistantText ||
               event.kind == SessionEvent::Kind::status || event.kind == SessionEvent::Kind::notice;
    });
}

bool JunkSweep::holdsNothing(storage::FileSystem& files, const fs::path& folder,
                             const Allowed& allowed) {
    auto parent = storage::DirectoryHandle::openParent(files, folder);
    if (!parent) return parent.error() == -ENOENT;
    return holdsNothingAt(files, parent->fd(), parent->name(), folder, allowed, nullptr);
}

bool JunkSweep::holdsNothingAt(storage::FileSystem& files, int parentFd, const std::string& name,
                               const fs::path& folder, const Allowed& allowed, Examined* examined) {
    const int fd = files.openat(parentFd, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -ENOENT) {
        if (examined != nullptr) *examined = Examined{};
        return true;
    }
    if (fd < 0) return false;
    storage::UniqueFd handle(files, fd);
    struct ::statx self {};
    if (files.statx(fd, "", AT_EMPTY_PATH, storage::kStatusMask, &self) < 0) return false;

    std::vector<std::string> names;
    if (storage::NameResolver::forEachEntry(
            files, fd, [&](std::string_view entry) { names.emplace_back(entry); }) < 0) {
        return false;
    }
    Examined seen = examinedOf(name, storage::FileStatus::from(self));
    for (const std::string& entry : names) {
        const auto status = storage::FileStatus::at(files, fd, entry);
        if (entry == ".DS_Store") {
            // Judged as nothing whatever it is; only a file that stays the same is removed.
            if (status && status->isRegular()) seen.entries.push_back(examinedOf(entry, *status));
            continue;
        }
        if (!status || status->isSymlink()) return false;
        const fs::path path = folder / entry;
        if (status->isDirectory()) {
            Examined inner;
            if (!holdsNothingAt(files, fd, entry, path, allowed, &inner)) return false;
            // A folder that vanished meanwhile holds nothing and needs no removal.
            if (!inner.name.empty()) seen.entries.push_back(std::move(inner));
            continue;
        }
        if (!allowed || !allowed(path)) return false;
        seen.entries.push_back(examinedOf(entry, *status));
    }
    if (examined != nullptr) *examined = std::move(seen);
    return true;
}

JunkSweep::Date JunkSweep::modified(storage::FileSystem& files, const fs::path& url,
                                    const Keep& keep) {
    try {
        return dateOf(storage::FileIdentity::stat(files, url).modified);
    } catch (const std::exception&) {
        return keep.now;
    }
}

bool JunkSweep::isBlankBoard(storage::FileSystem& files, const fs::path& url, const Keep& keep,
                             bool ignoringAge) {
    auto parent = storage::DirectoryHandle::openParent(files, url);
    if (!parent) return false;
    return isBlankBoardAt(files, parent->fd(), parent->name(), url, keep, ignoringAge);
}

// A board is blank when, in this order: its extension is "html" in any case; no reference
// mentions it; it is a regular file; (unless `ignoringAge`) it was last modified at least
// `boardAge` before `now`; it reads as UTF-8 and parses as a board; it has no node; its board
// members equal those of a new empty board; and its name is the file's name less the extension.
bool JunkSweep::isBlankBoardAt(storage::FileSystem& files, int folderFd, const std::string& name,
                               const fs::path& url, const Keep& keep, bool ignoringAge,
                               Examined* examined) {
    const fs::path file(name);
    if (lowercased(file.extension().native()) != ".html") return false;
    if (keep.mentions(url)) return false;
    const auto status = storage::FileStatus::at(files, folderFd, name);
    if (!status || !status->isRegular()) return false;
    if (!ignoringAge && secondsBetween(dateOf(status->modified), keep.now) < keep.boardAge) {
        return false;
    }
    storage::FileStatus read;
    const auto bytes = readAt(files, folderFd, name, kBoardReadLimit, &read);
    if (!bytes || read.inode != status->inode || read.device != status->device) return false;
    const std::string stem = file.stem().native();
    try {
        const WhiteboardDocument board = BoardFile::parseBytes(*bytes);
        const WhiteboardDocument blank = WhiteboardDocument::empty(stem);
        if (!board.nodes.empty() || !(board.extra == blank.extra) || board.name != stem) {
            return false;
        }
    } catch (const BoardFile::Error&) {
        return false;
    }
    if (examined != nullptr) *examined = examinedOf(name, read);
    return true;
}

}  // namespace velto::core
