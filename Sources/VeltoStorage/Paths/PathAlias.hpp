#pragma once

// Spellings of one path.
//
// Some systems reach a folder under two spellings because a top-level folder is a symbolic
// link (macOS: "/var" and "/tmp" are links to "/private/var" and "/private/tmp"). The rules
// are kept here as pure string functions over an alias table: *folding* gives the one
// spelling used for comparison and storage, *unfolding* gives the spelling that a
// link-refusing system call accepts. The platform table on Linux is empty, so on this
// system `fold` and `unfold` change nothing; the macOS table exists for tests and for
// reading paths recorded on such a system.
//
// Paths here are absolute `std::filesystem::path` values; a relative path never lies
// inside anything. All comparisons of path components are under Unicode canonical
// equivalence; prefix tests of the alias rules are byte-wise and case-sensitive.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::storage {

struct PathAliasTable {
    struct Entry {
        std::string alias;   // the short spelling, a link: "/var"
        std::string target;  // where it leads: "/private/var"
    };
    std::vector<Entry> entries;

    // The table of the running system: empty on Linux.
    static const PathAliasTable& platform();
    // "/var" -> "/private/var", "/tmp" -> "/private/tmp".
    static const PathAliasTable& macOS();
};

class PathAlias {
public:
    // A text that starts with an entry's target followed by "/" gets the alias in place of
    // the target ("/private/var/x" -> "/var/x"); the bare target stays as it is.
    static std::string fold(std::string_view text);
    static std::string fold(std::string_view text, const PathAliasTable& table);
    // A text that equals an entry's alias or starts with it followed by "/" gets the target
    // in place of the alias ("/tmp/x" -> "/private/tmp/x").
    static std::string unfold(std::string_view text);
    static std::string unfold(std::string_view text, const PathAliasTable& table);

    // The path of `url` below `root`, or nothing when it does not lie below it; the root
    // itself gives `RelativePath::root()`. The file-system root contains only itself.
    static std::optional<RelativePath> relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root);
    static std::optional<RelativePath> relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root,
                                                const PathAliasTable& table);
    // `url` moved from below `from` to below `to`; unchanged when it is not below `from`.
    static std::filesystem::path rebase(const std::filesystem::path& url,
                                        const std::filesystem::path& from,
                                        const std::filesystem::path& to);

    // The lexically standardised text of a path: "." dropped, ".." removes the component
    // before it, repeated and trailing separators collapsed ("/" stays "/"). Never reads the
    // file system. A relative path stays relative.
    static std::string standardized(std::string_view path);
    static std::string standardized(const std::filesystem::path& path) {
        return standardized(std::string_view(path.native()));
    }
    static std::string standardized(const std::string& path) {
        return standardized(std::string_view(path));
    }
    static std::string standardized(const char* path) {
        return standardized(std::string_view(path));
    }
    // The components of a standardised absolute path ("/" has none).
    static std::vector<std::string_view> components(std::string_view standardizedPath);

    // The text paths are compared and stored by: standardised, then folded.
    static std::string canonical(std::string_view path);
    static std::string canonical(std::string_view path, const PathAliasTable& table);
    static std::string canonical(const std::filesystem::path& path) {
        return canonical(std::string_view(path.native()));
    }
};

// A root prepared once for many questions of the form "does this path lie below the root,
// and where": its canonical text split into components kept in NFC. A question then costs
// one pass over the canonical path asked about and allocates only for its answer.
class PathRoot {
public:
    PathRoot() = default;
    // A relative `root` contains nothing.
    explicit PathRoot(const std::filesystem::path& root,
                      const PathAliasTable& table = PathAliasTable::platform());

    // The canonical text of the root.
    const std::string& text() const { return text_; }

    // For a canonical path (`PathAlias::canonical`): the offset at which the part below the
    // root starts, a "/" (the path's length for the root itself); nothing when the path
    // does not lie at or below the root. Components compare under canonical equivalence.
    std::optional<std::size_t> below(std::string_view canonicalPath) const;
    // `PathAlias::relative` for a canonical path.
    std::optional<RelativePath> relative(std::string_view canonicalPath) const;

    // The relative path of `tail`, the part of a canonical path from `below` on; nothing
    // when a component is not valid UTF-8.
    static std::optional<RelativePath> relativeOf(std::string_view tail);

private:
    bool absolute_ = false;
    std::string text_;
    std::vector<std::string> keys_;
};

}  // namespace velto::storage
