#pragma once

// The canonical identity of a library folder.
//
// Two paths that reach the same folder (through a symbolic link, an alias spelling, or "."
// and ".." components) resolve to equal roots with the same storage key. The storage key
// names the library's own storage (16 lowercase hex digits of the SHA-256 of the path).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoStorage/Paths/CanonicalPath.hpp"
#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::storage {

class LibraryRoot {
public:
    // Standardises `url` and resolves every symbolic link in it (the part that does not
    // exist yet is kept as written). Reads the file system at this moment.
    static LibraryRoot resolve(const std::filesystem::path& url);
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

private:
    LibraryRoot(std::filesystem::path url, CanonicalPath path);

    std::filesystem::path url_;
    CanonicalPath path_;
    std::string storageKey_;
};

}  // namespace velto::storage

template <>
struct std::hash<velto::storage::LibraryRoot> {
    std::size_t operator()(const velto::storage::LibraryRoot& root) const { return root.hash(); }
};
