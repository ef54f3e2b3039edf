#include "VeltoCore/Library/Organise/ManageSuggestionProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using Date = ManageSuggestionProbe::Date;

Date toDate(const struct ::statx_timestamp& stamp) {
    return Date(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

// The folder as spelled on disk, or nothing when its spelling is ambiguous or unreadable.
// One scan only reads, so the folders it lists to find spellings are listed once for all
// candidates below them.
std::optional<fs::path> spelledOnDisk(storage::FileSystem& files, const fs::path& url,
                                      storage::NameResolver::Listings& listings) {
    if (base::isAscii(url.native())) return url;
    auto resolved = storage::NameResolver(files).resolve(url, &listings);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

// Since when the folder at `url` has been empty; nothing when it holds a visible entry or
// cannot be listed or examined.
std::optional<Date> emptySince(storage::FileSystem& files, const fs::path& url,
                               storage::NameResolver::Listings& listings) {
    const std::optional<fs::path> folder = spelledOnDisk(files, url, listings);
    if (!folder) return std::nullopt;
    // The listing and the dates come from one descriptor, so both describe the same folder.
    const int fd =
        storage::openNoSymlinks(files, *folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const storage::UniqueFd owned(files, fd);
    bool visible = false;
    const int listed = storage::NameResolver::forEachEntry(files, fd, [&](std::string_view name) {
        if (!name.starts_with('.')) visible = true;
    });
    if (listed < 0 || visible) return std::nullopt;
    struct ::statx record {};
    if (files.statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &record) < 0) {
        return std::nullopt;
    }
    if ((record.stx_mask & STATX_BTIME) &&
        (record.stx_btime.tv_sec != 0 || record.stx_btime.tv_nsec != 0)) {
        return toDate(record.stx_btime);
    }
    if (record.stx_mask & STATX_MTIME) return toDate(record.stx_mtime);
    return ManageSuggestionProbe::distantPast;
}

}  // namespace

const Date ManageSuggestionProbe::distantPast =
    Date(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));

bool operator==(const ManageSuggestionProbe::Candidate& a,
                const ManageSuggestionProbe::Candidate& b) {
    return a.id == b.id && base::canonicallyEqual(a.url.native(), b.url.native());
}

ManageSuggestionProbe::EmptyFolders ManageSuggestionProbe::scan(
    storage::FileSystem& files, const std::vector<Candidate>& candidates) {
    EmptyFolders result;
    storage::NameResolver::Listings listings;
    for (const Candidate& candidate : candidates) {
        if (const std::optional<Date> date = emptySince(files, candidate.url, listings)) {
            result.insert_or_assign(candidate.id, *date);
        }
    }
    return result;
}

ManageSuggestionProbe::EmptyFolders ManageSuggestionProbe::emptyFolders(
    storage::FileSystem& files, const std::vector<Candidate>& candidates) {
    std::shared_ptr<LibraryLease> lease = LibraryLease::current();
    std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    return base::Task<EmptyFolders>::detached([&files, &candidates, lease = std::move(lease),
                                               exclusive = std::move(exclusive)] {
               return LibraryExclusive::withCurrent(exclusive, [&] {
                   return LibraryLease::withCurrent(lease, [&] { return scan(files, candidates); });
               });
           })
        .get();
}

}  // namespace velto::core
