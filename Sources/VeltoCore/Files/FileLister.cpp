#include "VeltoCore/Files/FileLister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Text/Collation.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::FileSystem;

// U+1F534, the first character of a folder in the OBJ layout.
constexpr std::string_view kObjMarker = "\xF0\x9F\x94\xB4";
constexpr unsigned kStatxMask = STATX_TYPE | STATX_MTIME | STATX_SIZE | STATX_BTIME;
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// The root itself may be reached through links: the kernel resolves them once, here.
constexpr int kRootOpenFlags = kFolderOpenFlags & ~O_NOFOLLOW;

[[noreturn]] void throwUnreadable(std::string path, int posixError) {
    std::exception_ptr cause = std::make_exception_ptr(
        base::FileError::fromErrno(posixError, base::FileOperation::read, path));
    throw LibraryError::unreadable(fs::path(std::move(path)), std::move(cause));
}

void checkCancelled() {
    if (base::TaskBase::isCancelled()) throw base::CancellationError();
}

FileEntry::Date toDate(const struct statx_timestamp& stamp) {
    return FileEntry::Date(std::chrono::seconds(stamp.tv_sec) +
                           std::chrono::nanoseconds(stamp.tv_nsec));
}

// A folder descriptor, closed through the file system that opened it. Only folders opened
// for reading are held, so a failed close loses nothing.
class Descriptor {
public:
    Descriptor(FileSystem& fileSystem, int fd) : fileSystem_(&fileSystem), fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept
        : fileSystem_(other.fileSystem_), fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) fileSystem_->close(fd_);
    }

    int get() const { return fd_; }

private:
    FileSystem* fileSystem_;
    int fd_;
};

bool hasEntryOfType(FileSystem& fileSystem, int folderFd, const char* name, mode_t type) {
    struct ::statx status {};
    if (fileSystem.statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) < 0) {
        return false;
    }
    return (status.stx_mode & S_IFMT) == type;
}

bool isBubble(FileSystem& fileSystem, int folderFd, std::string_view folderName) {
    if (hasEntryOfType(fileSystem, folderFd, ".velto-id", S_IFREG)) return true;
    if (hasEntryOfType(fileSystem, folderFd, ".bubble", S_IFDIR)) return true;
    return folderName.starts_with(kObjMarker) &&
           hasEntryOfType(fileSystem, folderFd, "_说明.md", S_IFREG);
}

// One folder's kept items: names (NUL-terminated, in one buffer) and whether each is a folder.
struct Listing {
    struct Item {
        std::uint32_t offset;
        std::uint32_t length;
        bool isDirectory;
    };
    std::string names;
    std::vector<Item> items;

    const char* name(const Item& item) const { return names.data() + item.offset; }
    std::string_view view(const Item& item) const { return {name(item), item.length}; }
};

// What a visitor is shown of one kept item.
struct ItemRef {
    int folderFd;
    std::string_view name;
    const char* cName;
    bool isDirectory;
    int ownFd;  // the item's own descriptor for folders, -1 for files
};

struct Attributes {
    bool isDirectory = false;
    bool isRegular = false;
    std::optional<FileEntry::Date> modified;
    std::optional<FileEntry::Date> created;
    std::optional<std::int64_t> size;
};

// A file found by a walk that sorts by date: only what the sort needs and what its entry
// is made from, so the entries of files that are cut off are never made.
struct PendingFile {
    std::optional<FileEntry::Date> modified;
    std::optional<std::int64_t> size;
    FileKind kind;
    std::string id;
    std::size_t nameOffset;

    FileEntry::Date date() const { return modified.value_or(FileEntry::Date::min()); }
    std::string_view name() const { return std::string_view(id).substr(nameOffset); }
};

// Reads folders below one resolved root by descriptor. Per-depth buffers are reused, so a
// walk allocates only for the entries it returns.
class FolderReader {
public:
    FolderReader(FileSystem& fileSystem, std::string root)
        : fileSystem_(fileSystem), root_(std::move(root)) {}

    const std::string& root() const { return root_; }
    // The id of the folder being read ("" at the root); visitors append names to it.
    std::string& id() { return id_; }

    std::string urlOf(std::string_view id) const {
        if (id.empty()) return root_;
        std::string url;
        url.reserve(root_.size() + 1 + id.size());
        url += root_;
        if (!root_.ends_with('/')) url += '/';
        url += id;
        return url;
    }
    std::string itemId(std::string_view name) const {
        if (id_.empty()) return std::string(name);
        std::string result;
        result.reserve(id_.size() + 1 + name.size());
        result += id_;
        result += '/';
        result += name;
        return result;
    }

    Descriptor openChild(int folderFd, const char* name, std::string_view nameView) {
        const int fd = fileSystem_.openat(folderFd, name, kFolderOpenFlags, 0);
        if (fd < 0) throwUnreadable(urlOf(itemId(nameView)), -fd);
        return Descriptor(fileSystem_, fd);
    }

    // The kept items of the folder open as `fd` (whose id is `id()`), in the order the file
    // system gives. The listing stays valid until the next read at the same depth.
    const Listing& read(int fd, std::size_t depth) {
        checkCancelled();
        if (levels_.size() <= depth) levels_.resize(depth + 1);
        Listing& listing = levels_[depth];
        listing.names.clear();
        listing.items.clear();
        if (buffer_.empty()) buffer_.resize(64 * 1024);
        for (;;) {
            const ssize_t got = fileSystem_.getdents64(fd, buffer_.data(), buffer_.size());
            if (got == -EINTR) continue;
            if (got < 0) throwUnreadable(urlOf(id_), static_cast<int>(-got));
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
                at += record->d_reclen;
                keep(fd, record->d_name, record->d_type, listing);
            }
        }
        return listing;
    }

    // The number of kept items in the folder open as `fd`.
    std::int64_t count(int fd, std::size_t depth) {
        return static_cast<std::int64_t>(read(fd, depth).items.size());
    }

    Attributes attributes(const ItemRef& item) {
        struct ::statx record {};
        const int result =
            item.ownFd >= 0 ? fileSystem_.statx(item.ownFd, "", AT_EMPTY_PATH, kStatxMask, &record)
                            : fileSystem_.statx(item.folderFd, item.cName, AT_SYMLINK_NOFOLLOW,
                                                kStatxMask, &record);
        if (result < 0) throwUnreadable(urlOf(itemId(item.name)), -result);
        Attributes attributes;
        attributes.isDirectory = S_ISDIR(record.stx_mode);
        attributes.isRegular = S_ISREG(record.stx_mode);
        if (record.stx_mask & STATX_MTIME) attributes.modified = toDate(record.stx_mtime);
        if ((record.stx_mask & STATX_BTIME) &&
            (record.stx_btime.tv_sec != 0 || record.stx_btime.tv_nsec != 0)) {
            attributes.created = toDate(record.stx_btime);
        }
        if (record.stx_mask & STATX_SIZE) {
            attributes.size = static_cast<std::int64_t>(record.stx_size);
        }
        return attributes;
    }

    FileEntry entry(const ItemRef& item, const Attributes& attributes,
                    std::optional<std::vector<FileEntry>> children = std::nullopt,
                    std::optional<std::int64_t> childCount = std::nullopt) {
        std::string id = itemId(item.name);
        std::string url = urlOf(id);
        FileKind kind = FileKind::other;
        try {
            kind =
                FileKind::read(fileSystem_, item.folderFd, fs::path(item.cName), item.isDirectory);
        } catch (const base::FileError& error) {
            throw LibraryError::unreadable(fs::path(url), std::current_exception());
        }
        const bool bubble = item.isDirectory && isBubble(fileSystem_, item.ownFd, item.name);
        return FileEntry(std::move(id), std::string(item.name), fs::path(std::move(url)),
                         item.isDirectory, bubble, attributes.modified,
                         item.isDirectory ? std::nullopt : attributes.size, kind,
                         std::move(children), childCount);
    }

    PendingFile pending(const ItemRef& item, const Attributes& attributes) {
        FileKind kind = FileKind::extensionKind(FileKind::pathExtension(item.name));
        if (kind == FileKind::html) {
            try {
                kind = FileKind::read(fileSystem_, item.folderFd, fs::path(item.cName), false);
            } catch (const base::FileError&) {
                throw LibraryError::unreadable(fs::path(urlOf(itemId(item.name))),
                                               std::current_exception());
            }
        }
        return PendingFile{attributes.modified, attributes.size, kind, itemId(item.name),
                           id_.empty() ? 0 : id_.size() + 1};
    }

    // Walks every folder below `fd` (depth first), showing each kept item to `visit`.
    template <class Visit>
    void walk(int fd, std::size_t depth, Visit& visit) {
        const Listing& listing = read(fd, depth);
        // Later reads at deeper levels reuse other buffers, so `listing` stays valid here.
        for (const Listing::Item& item : listing.items) {
            const char* name = listing.name(item);
            std::string_view view = listing.view(item);
            if (!item.isDirectory) {
                visit(ItemRef{fd, view, name, false, -1});
                continue;
            }
            Descriptor child = openChild(fd, name, view);
            visit(ItemRef{fd, view, name, true, child.get()});
            const std::size_t restore = id_.size();
            if (!id_.empty()) id_ += '/';
            id_ += view;
            walk(child.get(), depth + 1, visit);
            id_.resize(restore);
        }
    }

private:
    void keep(int fd, const char* name, unsigned char type, Listing& listing) {
        if (name[0] == '.') return;
        if (type == DT_UNKNOWN) {
            struct ::statx status {};
            const int examined =
                fileSystem_.statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
            if (examined < 0) throwUnreadable(urlOf(itemId(name)), -examined);
            type = S_ISDIR(status.stx_mode) ? DT_DIR : S_ISREG(status.stx_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) return;
        const std::size_t length = std::strlen(name);
        std::string_view view(name, length);
        if (!base::isValidUtf8(view)) {
            throwUnreadable(urlOf(itemId(view)), EILSEQ);
        }
        listing.items.push_back(Listing::Item{static_cast<std::uint32_t>(listing.names.size()),
                                              static_cast<std::uint32_t>(length), type == DT_DIR});
        listing.names.append(name, length + 1);
    }

    FileSystem& fileSystem_;
    std::string root_;
    std::string id_;
    std::vector<char> buffer_;
    // A deque, so a deeper level never moves the listing a shallower one is iterating.
    std::deque<Listing> levels_;
};

// The path the kernel resolved when it opened `fd`: its spelling with every link resolved.
std::string resolvedPath(FileSystem& fileSystem, int fd, const fs::path& normalized) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string path(PATH_MAX, '\0');
    const ssize_t length = fileSystem.readlinkat(AT_FDCWD, link.c_str(), path.data(), path.size());
    if (length < 0) throwUnreadable(normalized.native(), static_cast<int>(-length));
    if (static_cast<std::size_t>(length) == path.size()) {
        throwUnreadable(normalized.native(), ENAMETOOLONG);
    }
    path.resize(static_cast<std::size_t>(length));
    // A folder outside this process's root directory has no absolute spelling.
    if (path.front() != '/') throwUnreadable(normalized.native(), ENOENT);
    return path;
}

// The root every operation works below, open for reading: an absolute path, normalised,
// that names a folder (possibly through links), and its spelling with the links resolved,
// which every entry's url extends.
struct Root {
    Descriptor fd;
    std::string path;
};

Root openCheckedRoot(FileSystem& fileSystem, const fs::path& url) {
    if (!url.is_absolute()) throw LibraryError::rootNotFound(url);
    fs::path normalized = url.lexically_normal();
    if (normalized.has_parent_path() && normalized.filename().empty()) {
        normalized = normalized.parent_path();
    }
    const int fd = fileSystem.openat(AT_FDCWD, normalized.c_str(), kRootOpenFlags, 0);
    if (fd >= 0) {
        Descriptor root(fileSystem, fd);
        std::string path = resolvedPath(fileSystem, root.get(), normalized);
        return Root{std::move(root), std::move(path)};
    }
    // A folder that exists but cannot be opened for reading is unreadable, not missing.
    const int located =
        fileSystem.openat(AT_FDCWD, normalized.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (located < 0) throw LibraryError::rootNotFound(normalized);
    Descriptor folder(fileSystem, located);
    throwUnreadable(resolvedPath(fileSystem, folder.get(), normalized), -fd);
}

// The file browser's order treats names that differ only in letter case as equal (the ids
// then decide, byte by byte), so names are collated case-folded.
std::string finderKey(std::string_view name) {
    return base::localizedStandardSortKey(base::caseFold(name));
}

// Entries with their sort keys computed once.
struct Keyed {
    std::string key;
    FileEntry entry;
};

bool keyedFolderFirst(const Keyed& a, const Keyed& b) {
    if (a.entry.isDirectory() != b.entry.isDirectory()) return a.entry.isDirectory();
    if (a.key != b.key) return a.key < b.key;
    return a.entry.id() < b.entry.id();
}

// Sorts in folder-first order and keeps at most `limit` entries.
std::vector<FileEntry> sortFolderFirst(std::vector<FileEntry> entries, std::size_t limit) {
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (FileEntry& entry : entries) {
        std::string key = finderKey(entry.name());
        keyed.push_back(Keyed{std::move(key), std::move(entry)});
    }
    limit = std::min(limit, keyed.size());
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(limit),
                      keyed.end(), keyedFolderFirst);
    std::vector<FileEntry> result;
    result.reserve(limit);
    for (std::size_t i = 0; i < limit; ++i)
        result.push_back(std::move(keyed[i].entry));
    return result;
}

// Files newest first, ties in the file browser's name order, then by id; at most `limit`.
// The date alone picks the candidates, so sort keys are computed only for the files at or
// after the date of the last one kept.
std::vector<FileEntry> newestFilesFirst(const FolderReader& reader, std::vector<PendingFile> files,
                                        std::size_t limit) {
    limit = std::min(limit, files.size());
    if (limit == 0) return {};
    if (limit < files.size()) {
        const auto later = [](const PendingFile& a, const PendingFile& b) {
            return a.date() > b.date();
        };
        std::nth_element(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(limit - 1),
                         files.end(), later);
        const FileEntry::Date last = files[limit - 1].date();
        files.erase(std::partition(files.begin(), files.end(),
                                   [&](const PendingFile& file) { return file.date() >= last; }),
                    files.end());
    }
    struct Ranked {
        FileEntry::Date date;
        std::string key;
        PendingFile* file;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(files.size());
    for (PendingFile& file : files)
        ranked.push_back({file.date(), finderKey(file.name()), &file});
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.date != b.date) return a.date > b.date;
        if (a.key != b.key) return a.key < b.key;
        return a.file->id < b.file->id;
    });
    std::vector<FileEntry> result;
    result.reserve(limit);
    for (std::size_t i = 0; i < limit; ++i) {
        PendingFile& file = *ranked[i].file;
        std::string name(file.name());
        std::string url = reader.urlOf(file.id);
        result.emplace_back(std::move(file.id), std::move(name), fs::path(std::move(url)), false,
                            false, file.modified, file.size, file.kind, std::nullopt, std::nullopt);
    }
    return result;
}

std::vector<FileEntry> listLevel(FolderReader& reader, int fd, std::size_t level, int depth) {
    if (depth < 1) return {};
    const Listing& listing = reader.read(fd, level);
    std::vector<FileEntry> entries;
    entries.reserve(listing.items.size());
    for (const Listing::Item& item : listing.items) {
        const char* name = listing.name(item);
        std::string_view view = listing.view(item);
        if (!item.isDirectory) {
            ItemRef ref{fd, view, name, false, -1};
            entries.push_back(reader.entry(ref, reader.attributes(ref)));
            continue;
        }
        Descriptor child = reader.openChild(fd, name, view);
        ItemRef ref{fd, view, name, true, child.get()};
        Attributes attributes = reader.attributes(ref);
        const std::size_t restore = reader.id().size();
        if (!reader.id().empty()) reader.id() += '/';
        reader.id() += view;
        std::optional<std::vector<FileEntry>> children;
        std::int64_t childCount = 0;
        if (depth > 1) {
            children = listLevel(reader, child.get(), level + 1, depth - 1);
            childCount = static_cast<std::int64_t>(children->size());
        } else {
            childCount = reader.count(child.get(), level + 1);
        }
        reader.id().resize(restore);
        entries.push_back(reader.entry(ref, attributes, std::move(children), childCount));
    }
    return sortFolderFirst(std::move(entries), std::numeric_limits<std::size_t>::max());
}

bool isWhiteSpace(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

std::string_view trimWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !isWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Case-insensitive containment of a query in names. Both sides are compared case-folded in
// NFC, so neither case nor the Unicode spelling of a name matters, but accents and widths
// do. ASCII names, the common case, are matched without leaving the loop.
class NameMatcher {
public:
    explicit NameMatcher(std::string_view query)
        : folded_(base::caseFold(query)), foldedIsAscii_(base::isAscii(folded_)) {}

    bool matches(std::string_view name) const {
        if (base::isAscii(name)) {
            return foldedIsAscii_ && containsAsciiFolded(name);
        }
        return base::caseFold(name).find(folded_) != std::string::npos;
    }

private:
    bool containsAsciiFolded(std::string_view name) const {
        const std::size_t n = folded_.size();
        if (n > name.size()) return false;
        const char first = folded_[0];
        for (std::size_t i = 0; i + n <= name.size(); ++i) {
            if (asciiLower(name[i]) != first) continue;
            std::size_t j = 1;
            while (j < n && asciiLower(name[i + j]) == folded_[j])
                ++j;
            if (j == n) return true;
        }
        return false;
    }

    std::string folded_;
    bool foldedIsAscii_;
};

// The regular files below the reader's root that `keep` accepts, newest first, at most
// `limit`.
template <class Keep>
std::vector<FileEntry> newestRegularFiles(FolderReader& reader, int root, std::size_t limit,
                                          Keep&& keep) {
    std::vector<PendingFile> found;
    auto visit = [&](const ItemRef& item) {
        if (item.isDirectory) return;
        Attributes attributes = reader.attributes(item);
        if (!attributes.isRegular || !keep(attributes)) return;
        found.push_back(reader.pending(item, attributes));
    };
    reader.walk(root, 0, visit);
    return newestFilesFirst(reader, std::move(found), limit);
}

}  // namespace

FileLister::FileLister(std::shared_ptr<FileSystem> fileSystem)
    : fileSystem_(std::move(fileSystem)) {}

std::optional<LibraryError> FileLister::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool FileLister::folderFirst(const FileEntry& a, const FileEntry& b) {
    if (a.isDirectory() != b.isDirectory()) return a.isDirectory();
    const int order =
        base::compareLocalizedStandard(base::caseFold(a.name()), base::caseFold(b.name()));
    if (order != 0) {
        return order < 0;
    }
    return a.id() < b.id();
}

bool FileLister::newestFirst(const FileEntry& a, const FileEntry& b) {
    const Date distantPast = Date::min();
    const Date left = a.modifiedAt().value_or(distantPast);
    const Date right = b.modifiedAt().value_or(distantPast);
    if (left != right) return left > right;
    return folderFirst(a, b);
}

std::vector<FileEntry> FileLister::list(const fs::path& folder, int depth) {
    Root root = openCheckedRoot(*fileSystem_, folder);
    if (depth < 1) return {};
    FolderReader reader(*fileSystem_, std::move(root.path));
    return listLevel(reader, root.fd.get(), 0, depth);
}

std::map<std::string, std::int64_t> FileLister::counts(const fs::path& folder) {
    std::map<std::string, std::int64_t> result;
    std::optional<LibraryError> failure;
    try {
        Root root = openCheckedRoot(*fileSystem_, folder);
        FolderReader reader(*fileSystem_, std::move(root.path));
        const Listing& listing = reader.read(root.fd.get(), 0);
        for (const Listing::Item& item : listing.items) {
            if (!item.isDirectory) continue;
            Descriptor child =
                reader.openChild(root.fd.get(), listing.name(item), listing.view(item));
            reader.id() = listing.view(item);
            result.emplace(listing.view(item), reader.count(child.get(), 1));
            reader.id().clear();
        }
    } catch (const LibraryError& error) {
        failure = error;
    } catch (...) {
        failure = LibraryError::unreadable(folder, std::current_exception());
    }
    if (failure) result.clear();
    std::lock_guard lock(mutex_);
    lastError_ = std::move(failure);
    return result;
}

std::vector<FileEntry> FileLister::recent(const fs::path& folder, int limit) {
    if (limit < 1) return {};
    Root root = openCheckedRoot(*fileSystem_, folder);
    FolderReader reader(*fileSystem_, std::move(root.path));
    return newestRegularFiles(reader, root.fd.get(), static_cast<std::size_t>(limit),
                              [](const Attributes&) { return true; });
}

std::vector<FileEntry> FileLister::search(std::string_view query, const fs::path& folder,
                                          int limit) {
    const std::string_view trimmed = trimWhiteSpace(query);
    if (trimmed.empty() || limit < 1) return {};
    Root root = openCheckedRoot(*fileSystem_, folder);
    FolderReader reader(*fileSystem_, std::move(root.path));
    const NameMatcher matcher(trimmed);
    std::vector<FileEntry> found;
    auto visit = [&](const ItemRef& item) {
        if (!matcher.matches(item.name)) return;
        Attributes attributes = reader.attributes(item);
        if (!attributes.isDirectory && !attributes.isRegular) return;
        found.push_back(reader.entry(item, attributes));
    };
    reader.walk(root.fd.get(), 0, visit);
    return sortFolderFirst(std::move(found), static_cast<std::size_t>(limit));
}

std::vector<FileEntry> FileLister::outputs(const fs::path& folder, Date since) {
    Root root = openCheckedRoot(*fileSystem_, folder);
    FolderReader reader(*fileSystem_, std::move(root.path));
    return newestRegularFiles(reader, root.fd.get(), std::numeric_limits<std::size_t>::max(),
                              [&](const Attributes& attributes) {
                                  return (attributes.modified && *attributes.modified > since) ||
                                         (attributes.created && *attributes.created > since);
                              });
}

}  // namespace velto::core
