#include "VeltoCore/Index/LibraryCache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core::LibraryCache {

namespace {

// As large as the tree reader accepts.
constexpr std::size_t kMaxCacheBytes = std::size_t{1} << 30;

// The length of the hexadecimal digit at the start of `text` (ASCII, or full-width U+FF10-FF19,
// U+FF21-FF26, U+FF41-FF46 in UTF-8), 0 when there is none.
std::size_t hexDigitLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    const unsigned char first = byte(0);
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f') ||
        (first >= 'A' && first <= 'F')) {
        return 1;
    }
    if (text.size() < 3 || first != 0xEF) return 0;
    const unsigned char second = byte(1);
    const unsigned char third = byte(2);
    if (second == 0xBC && ((third >= 0x90 && third <= 0x99) || (third >= 0xA1 && third <= 0xA6))) {
        return 3;
    }
    if (second == 0xBD && third >= 0x81 && third <= 0x86) return 3;
    return 0;
}

}  // namespace

bool isObsoleteName(std::string_view name) {
    constexpr std::string_view prefix = "index-";
    constexpr std::string_view suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    while (!digits.empty()) {
        const std::size_t length = hexDigitLength(digits);
        if (length == 0) return false;
        digits.remove_prefix(length);
    }
    return true;
}

std::optional<LibraryTree> read(storage::FileSystem& files, const std::filesystem::path& url) {
    std::string text;
    try {
        text = storage::readAll(files, url, kMaxCacheBytes);
    } catch (const storage::StorageError& error) {
        if (error.kind() == storage::StorageError::Kind::io && error.errorNumber() == ENOENT) {
            return std::nullopt;
        }
        throw LibraryError::unreadable(url, std::current_exception());
    } catch (...) {
        throw LibraryError::unreadable(url, std::current_exception());
    }
    try {
        return LibraryTree::decode(text);
    } catch (...) {
        throw LibraryError::unreadable(url, std::current_exception());
    }
}

void write(const std::shared_ptr<storage::FileSystem>& files, const LibraryTree& tree,
           const std::filesystem::path& url) {
    try {
        const storage::StorageEnvironment environment = storage::StorageEnvironment::system(files);
        storage::Directories(environment).create(url.parent_path());
        const std::string text = tree.encoded();
        storage::AtomicFile(environment)
            .write(text, url, storage::Durability::barrier, storage::CreationMode::privateFile());
    } catch (...) {
        throw LibraryError::unwritable(url, std::current_exception());
    }
}

void removeObsolete(storage::FileSystem& files, const std::filesystem::path& url) {
    const std::filesystem::path folder = url.parent_path();
    const std::string current = url.filename().string();
    // The folder is opened refusing links, and every item is looked at and removed through
    // it, so nothing outside the folder is ever touched.
    auto handle = storage::DirectoryHandle::open(files, folder);
    if (!handle) {
        if (handle.error() == -ENOENT) return;
        throw storage::StorageError::io(folder.string(), -handle.error());
    }
    std::vector<std::string> candidates;
    std::vector<char> buffer(std::size_t{32} << 10);
    for (;;) {
        const ssize_t got = files.getdents64(handle->fd(), buffer.data(), buffer.size());
        if (got == -EINTR) continue;
        if (got < 0) throw storage::StorageError::io(folder.string(), static_cast<int>(-got));
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != current && isObsoleteName(name)) candidates.emplace_back(name);
        }
    }
    for (const std::string& name : candidates) {
        const std::string location = (folder / name).string();
        struct ::statx status {};
        const int looked =
            files.statx(handle->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        if (looked < 0) throw storage::StorageError::io(location, -looked);
        // Only a regular file of that name is an old cache: a link is neither followed nor
        // removed, a folder stays.
        if (!S_ISREG(status.stx_mode)) continue;
        const int removed = files.unlinkat(handle->fd(), name.c_str(), 0);
        if (removed < 0) throw storage::StorageError::io(location, -removed);
    }
}

}  // namespace velto::core::LibraryCache
