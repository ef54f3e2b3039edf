#include "VeltoCore/Schedule/TodayBoardReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "VeltoCore/Schedule/CompletionRecord.hpp"
#include "VeltoCore/Schedule/TriggerParser.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

using storage::UniqueFd;

// The piece of a record read at a time; records themselves have no size limit.
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

bool isHidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// Whether the name's extension (after the last dot, not a leading one) is "json" in any
// letter case. Only ASCII letters can lower-case to "json", so an ASCII fold is exact.
bool hasJsonExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.size() != 4) return false;
    constexpr std::string_view kJson = "json";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kJson[i]) return false;
    }
    return true;
}

bool hasType(storage::FileSystem& fs, int fd, mode_t type) {
    struct ::statx status {};
    if (fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) < 0) return false;
    return (status.stx_mask & STATX_TYPE) != 0 && (status.stx_mode & S_IFMT) == type;
}

// The folder at `path` itself (a final symbolic link is not followed), as a path-only
// descriptor; invalid when it is missing, a link or no folder.
UniqueFd openRealFolder(storage::FileSystem& fs, const std::filesystem::path& path) {
    if (storage::hasParentComponent(path.native())) return {};
    const std::string text = storage::systemPath(path);
    const int fd = fs.openat(AT_FDCWD, text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return {};
    UniqueFd folder(fs, fd);
    if (!hasType(fs, folder.get(), S_IFDIR)) return {};
    return folder;
}

}  // namespace

TodayBoardReader::TodayBoardReader(StoreLayout store, storage::FileSystem& fileSystem)
    : store_(std::move(store)), fileSystem_(fileSystem) {}

std::vector<TodayItem> TodayBoardReader::items(const LibraryTree& in, base::Instant now,
                                               const base::Calendar& calendar) {
    base::DayInterval window;
    try {
        window = calendar.dayInterval(now);
    } catch (const base::CalendarError&) {
        return {};
    }
    // One second before the start, so that a fire time at the day's first instant counts.
    const base::Instant searchFrom = window.start - std::chrono::seconds(1);

    std::vector<TodayItem> result;
    for (const Bubble& bubble : in.allBubbles()) {
        const auto& trigger = bubble.meta().trigger;
        if (!trigger) continue;
        auto schedule = TriggerParser::parse(*trigger);
        if (!schedule) continue;
        std::optional<base::Instant> due;
        try {
            due = schedule->nextFire(searchFrom, calendar);
        } catch (const base::CalendarError&) {
            continue;
        }
        if (!due || *due < window.start || *due >= window.end) continue;
        const auto lastRunAt = lastCompletion(bubble);
        const auto state = TodayItem::stateFor(lastRunAt, *due, now);
        result.emplace_back(bubble, std::move(*schedule), *due, lastRunAt, state);
    }
    std::stable_sort(result.begin(), result.end(), TodayItem::dueOrder);
    return result;
}

std::optional<base::Instant> TodayBoardReader::lastCompletion(const Bubble& in) {
    std::filesystem::path base;
    if (in.executionDirectory()) {
        base = *in.executionDirectory();
    } else if (in.uuid()) {
        base = store_.directory(*in.uuid());
    } else {
        base = in.url() / ".bubble";
    }

    // Everything below the base folder is reached through descriptors, so a folder swapped
    // for a link after the check is never followed.
    const UniqueFd baseFd = openRealFolder(fileSystem_, base);
    if (!baseFd) return std::nullopt;
    const int opened = fileSystem_.openat(baseFd.get(), "history",
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (opened < 0) return std::nullopt;
    const UniqueFd history(fileSystem_, opened);

    // A listing that fails part-way gives nothing, so the names are collected first.
    std::vector<std::string> names;
    if (listing_.empty()) listing_.resize(std::size_t{32} << 10);
    for (;;) {
        const ssize_t got = fileSystem_.getdents64(history.get(), listing_.data(), listing_.size());
        if (got == -EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(listing_.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (isHidden(name) || !hasJsonExtension(name)) continue;
            names.emplace_back(name);
        }
    }

    std::optional<base::Instant> best;
    for (const std::string& name : names) {
        const auto completion = recordCompletion(history.get(), name.c_str());
        if (completion && (!best || *completion > *best)) best = completion;
    }
    return best;
}

std::optional<base::Instant> TodayBoardReader::recordCompletion(int historyFd, const char* name) {
    // No link is followed and opening never waits (a FIFO posing as a record).
    const int opened = fileSystem_.openat(
        historyFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (opened < 0) return std::nullopt;
    const UniqueFd fd(fileSystem_, opened);
    if (!hasType(fileSystem_, fd.get(), S_IFREG)) return std::nullopt;

    CompletionRecordDecoder decoder;
    buffer_.resize(kReadPiece);
    for (;;) {
        const ssize_t got = fileSystem_.read(fd.get(), buffer_.data(), buffer_.size());
        if (got == -EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        decoder.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
        if (decoder.failed()) return std::nullopt;
    }
    const auto record = decoder.finish();
    if (!record) return std::nullopt;
    return record->completion();
}

}  // namespace velto::core
