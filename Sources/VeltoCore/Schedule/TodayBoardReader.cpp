#include "VeltoCore/Schedule/TodayBoardReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Schedule/TriggerParser.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

using storage::UniqueFd;

constexpr std::string_view kDateNotIso8601 = "日期不是 ISO 8601";

base::Instant toInstant(base::Iso8601::TimePoint time) {
    return std::chrono::floor<std::chrono::milliseconds>(time);
}

// Absent for a missing or null member; an error for any other kind than a string.
std::expected<std::optional<std::string>, std::string> optionalString(const base::JsonNode& object,
                                                                      std::string_view key) {
    const base::JsonNode* value = object.findPresent(key);
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->ifString()) return *text;
    return std::unexpected(
        fmt::format("\"{}\" is {}, not a string", key, base::toString(value->kind())));
}

std::expected<std::optional<base::Instant>, std::string> optionalDate(const base::JsonNode& object,
                                                                      std::string_view key) {
    const base::JsonNode* value = object.findPresent(key);
    if (value == nullptr) return std::nullopt;
    if (const base::JsonNumber* number = value->ifNumber()) {
        const auto time = base::ReferenceDate::fromSeconds(number->toDouble());
        if (!time) return std::unexpected(fmt::format("\"{}\" is out of range", key));
        return toInstant(*time);
    }
    if (const std::string* text = value->ifString()) {
        // Fractional seconds are optional here, which covers both internet date-time forms.
        const auto time = base::Iso8601::parse(
            *text, base::Iso8601Options{.allowFraction = true, .allowOffset = true});
        if (!time) return std::unexpected(std::string(kDateNotIso8601));
        return toInstant(*time);
    }
    return std::unexpected(
        fmt::format("\"{}\" is {}, not a date", key, base::toString(value->kind())));
}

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

// The folder at `path` itself (a final symbolic link is not followed), as a path-only
// descriptor; invalid when it is missing, a link or no folder.
UniqueFd openRealFolder(const std::filesystem::path& path) {
    if (storage::hasParentComponent(path.native())) return {};
    const std::string text = storage::systemPath(path);
    UniqueFd fd(::open(text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return fd;
}

}  // namespace

std::expected<CompletionRecord, std::string> CompletionRecord::decode(const base::JsonNode& node) {
    if (!node.isObject()) {
        return std::unexpected(
            fmt::format("the record is {}, not an object", base::toString(node.kind())));
    }
    CompletionRecord record;
    auto status = optionalString(node, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    record.status = std::move(*status);
    auto updatedAt = optionalDate(node, "updatedAt");
    if (!updatedAt) return std::unexpected(std::move(updatedAt.error()));
    record.updatedAt = *updatedAt;
    auto completedAt = optionalDate(node, "completedAt");
    if (!completedAt) return std::unexpected(std::move(completedAt.error()));
    record.completedAt = *completedAt;
    return record;
}

std::optional<base::Instant> CompletionRecord::completion() const {
    if (!status) return completedAt;
    if (*status != "done") return std::nullopt;
    return completedAt ? completedAt : updatedAt;
}

TodayBoardReader::TodayBoardReader(StoreLayout store)
    : store_(std::move(store)), json_(base::JsonReadOptions{.maxBytes = kMaxRecordBytes}) {}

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
        base = store_.bubbleFolder(*in.uuid());
    } else {
        base = in.url() / ".bubble";
    }

    // Everything below the base folder is reached through descriptors, so a folder swapped
    // for a link after the check is never followed.
    const UniqueFd baseFd = openRealFolder(base);
    if (!baseFd) return std::nullopt;
    const int historyFd =
        ::openat(baseFd.get(), "history", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (historyFd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(historyFd);
    if (listing == nullptr) {
        ::close(historyFd);
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);

    // A listing that fails part-way gives nothing, so the names are collected first.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const std::string_view name = entry->d_name;
        if (isHidden(name) || !hasJsonExtension(name)) continue;
        names.emplace_back(name);
    }

    std::optional<base::Instant> best;
    for (const std::string& name : names) {
        const auto completion = recordCompletion(::dirfd(listing), name.c_str());
        if (completion && (!best || *completion > *best)) best = completion;
    }
    return best;
}

std::optional<base::Instant> TodayBoardReader::recordCompletion(int historyFd, const char* name) {
    // No link is followed and opening never waits (a FIFO posing as a record).
    const UniqueFd fd(
        ::openat(historyFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxRecordBytes) return std::nullopt;

    // The file may grow while it is read: read at most one byte past the limit to notice.
    constexpr std::size_t kReadLimit = kMaxRecordBytes + 1;
    buffer_.resize(std::min(static_cast<std::size_t>(info.st_size) + 4096, kReadLimit));
    std::size_t length = 0;
    for (;;) {
        if (length == buffer_.size()) {
            if (length == kReadLimit) break;
            buffer_.resize(std::min(buffer_.size() * 2, kReadLimit));
        }
        const ssize_t count = ::read(fd.get(), buffer_.data() + length, buffer_.size() - length);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        length += static_cast<std::size_t>(count);
    }
    if (length > kMaxRecordBytes) return std::nullopt;

    try {
        const base::JsonNode node = json_.read(std::string_view(buffer_.data(), length));
        const auto record = CompletionRecord::decode(node);
        if (!record) return std::nullopt;
        return record->completion();
    } catch (const base::Error&) {
        // Damaged or too deeply nested: this record simply does not count.
        return std::nullopt;
    }
}

}  // namespace velto::core
