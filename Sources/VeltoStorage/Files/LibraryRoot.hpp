#pragma once

// The canonical identity of a library folder.
//
// Two paths that reach the same folder (through a symbolic link, an alias spelling, or "."
// and ".." components) resolve to equal roots with the same storage key. The storage key
// names the library's own storage (16 lowercase hex digits of the SHA-256 of the path).
//
// A library that is opened (`open`) is also a trusted root of the path guard for as long
// as its root value or a copy of it lives: links above the folder (a linked home folder,
// a library folder opened through a link) are resolved once by the kernel, links inside
// the library stay refused.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoStorage/Paths/CanonicalPath.hpp"
#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::storage {

class FileSystem;
class TrustedRoot;

class LibraryRoot {
public:
    // Opens the library folder `url` through `fs`: the kernel resolves it (every link on the
    // way and a link that is the folder itself) and the folder stays registered as a trusted
    // root, holding `fs`, while this value or a copy of it lives. `url()` is where the kernel
    // found it. Fails with StorageError::io when the folder cannot be opened, and with
    // StorageError::invalidRelativePath for a ".." component.
    static LibraryRoot open(std::shared_ptr<FileSystem> fs, const std::filesystem::path& url);
    // Standardises `url` and resolves every symbolic link in it (the part that does not
    // exist yet is kept as written). Reads the file system, through `fs`, at this moment.
    static LibraryRoot resolve(FileSystem& fs, const std::filesystem::path& url);
    // A root from a path written into a library-move record, taken as it stands (links are
    // not resolved); nothing unless it is absolute, free of NUL and already in lexically
    // normal form (a single trailing "/" is allowed).
    static std::optional<LibraryRoot> recordedMoveRoot(std::string_view recorded);
    // The key of the folder in its written form: links are not resolved.
    static std::string spellingKey(const std::filesystem::path& url);
    // The key of a canonical path text: SHA-256 of its NFC UTF-8 bytes, first 8 bytes in hex.
    static std::string key(std::string_view canonicalPathText);

    const std::filesystem::path& url() const { return url_; }
    const CanonicalPath& path() const { return path_; }
    const std::string& storageKey() const { return storageKey_; }

    std::optional<RelativePath> relative(const std::filesystem::path& url) const;
    std::filesystem::path url(const RelativePath& relative) const;

    // Equality and hash use `path` alone.
    friend bool operator==(const LibraryRoot& a, const LibraryRoot& b) {
        return a.path_ == b.path_;
    }
    std::size_t hash() const { return path_.hash(); }

    // The trusted root of an opened library; null for the other constructions.
    const std::shared_ptr<const TrustedRoot>& trusted() const { return trusted_; }

private:
    LibraryRoot(std::filesystem::path url, CanonicalPath path,
                std::shared_ptr<const TrustedRoot> trusted = nullptr);

    std::filesystem::path url_;
    CanonicalPath path_;
    std::string storageKey_;
    std::shared_ptr<const TrustedRoot> trusted_;
};

}  // namespace velto::storage

template <>
struct std::hash<velto::storage::LibraryRoot> {
    std::size_t operator()(const velto::storage::LibraryRoot& root) const { return root.hash(); }
};
