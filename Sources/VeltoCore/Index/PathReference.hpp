#pragma once

// The values of a library's path-reference index: where file-path literals stand in the
// library's text documents and which Bubble folder each one points to, so that the literals
// can follow a Bubble when it moves. `PathReferenceSnapshot` is the content of the
// library's "references.json".
//
// Every absolute path held here is in canonical form (`canonicalReferencePath`): lexically
// standardised, folded by the platform's alias table and in Unicode NFC. File names are
// bytes on Linux, so a document whose name is spelled in NFD on disk is still keyed by the
// NFC spelling; whoever touches the disk resolves the key back to the name there.
//
// Offsets and lengths count UTF-8 bytes of the document as stored (a byte-order mark
// included); lines are 1-based and only line feeds end them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

// Path variables: a name with its leading "$" -> the canonical absolute folder it stands for.
using PathVariables = std::map<std::string, std::string>;

// The canonical form of an absolute path: standardised ("." and ".." components and a
// trailing "/" removed), folded with `table`, then composed to NFC. A relative text is only
// standardised and composed.
std::string canonicalReferencePath(std::string_view path, const storage::PathAliasTable& table =
                                                              storage::PathAliasTable::platform());
// Whether `path` is already in canonical form.
bool isCanonicalReferencePath(std::string_view path, const storage::PathAliasTable& table =
                                                         storage::PathAliasTable::platform());

// The key of a referable target: the Bubble's identity UUID, upper case, 8-4-4-4-12.
std::string pathReferenceTargetKey(const base::Uuid& uuid);
// Whether a text is a UUID string in either case (the form keys are checked against).
bool isPathReferenceTargetKey(std::string_view key);

struct PathReference {
    // How a literal writes its path; stored by its raw string.
    enum class Style { absolute, home, fileURL, libraryRelative, fileRelative, variable };

    static std::string_view rawValue(Style style);
    static std::optional<Style> styleNamed(std::string_view rawValue);

    std::int64_t offset = 0;  // UTF-8 bytes from the first byte of the file
    std::int64_t length = 0;  // UTF-8 length of `text`
    std::int64_t line = 1;
    std::string text;  // exactly as written: "\/" escapes and NFD kept
    Style style = Style::absolute;
    bool escaped = false;     // the literal holds "\/"; replacements escape "/" too
    bool decomposed = false;  // the literal is not NFC; replacements are written in NFD
    // The spelled path had a folded alias prefix ("/private/var/..."); replacements get
    // it back.
    bool privatePrefix = false;
    std::optional<std::string> variable;  // the name as written, "$" included
    std::optional<std::string> targetUUID;
    // With a target: the rest of the canonical path after the matched target form ("" or
    // "/..."); without one: the whole canonical path.
    std::string targetPath;

    friend bool operator==(const PathReference&, const PathReference&) = default;
};

struct PathReferenceFile {
    // A literal that looks like a path but resolves to nothing in the library.
    struct Unresolved {
        static constexpr std::string_view kUnsetVariable = "未配置的变量或动态表达式";
        static constexpr std::string_view kNoTarget = "无法确定库内目标";

        std::int64_t line = 1;
        std::string text;
        std::string context;  // the literal's line, its first 160 characters
        std::string reason;

        friend bool operator==(const Unresolved&, const Unresolved&) = default;
    };

    std::string path;      // canonical; equal to its key in the snapshot
    std::string owner;     // target key of the owning Bubble
    std::string basePath;  // the path whose parent folder based the "./" literals
    // "dev:ino:size:mtime-s:mtime-ns:ctime-s:ctime-ns" of the file's own status.
    std::string fingerprint;
    std::string hash;                       // SHA-256 of the whole bytes, lower-case hexadecimal
    std::vector<PathReference> references;  // increasing offset, never overlapping
    std::vector<Unresolved> unresolved;     // in text order

    friend bool operator==(const PathReferenceFile&, const PathReferenceFile&) = default;
};

struct PathReferenceTarget {
    std::string path;  // current canonical path
    bool present = true;
    std::vector<std::string> aliases;  // former canonical paths, oldest first
    // Former paths relative to the library root, for paths that lay inside it; absent
    // until the first is recorded.
    std::optional<std::vector<std::string>> relativeAliases;

    friend bool operator==(const PathReferenceTarget&, const PathReferenceTarget&) = default;
};

// The content of "references.json".
struct PathReferenceSnapshot {
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::string_view kFileName = "references.json";

    std::int64_t version = kVersion;
    std::string root;  // canonical library root
    PathVariables variables;
    std::map<std::string, PathReferenceTarget> targets;  // target key -> target
    std::map<std::string, PathReferenceFile> files;      // canonical document path -> entry

    PathReferenceSnapshot() = default;
    explicit PathReferenceSnapshot(std::string root) : root(std::move(root)) {}

    // The stored form: compact JSON, keys sorted, "/" unescaped, no final line feed.
    std::string encode() const;
    // Any JSON layout and key order; unknown keys are ignored. A missing required key, a
    // value of the wrong type or an unknown style fails the whole document with
    // base::JsonError.
    static PathReferenceSnapshot decode(std::string_view json);

    friend bool operator==(const PathReferenceSnapshot&, const PathReferenceSnapshot&) = default;
};

// Counts handed to callers; not stored.
struct PathReferenceSummary {
    std::int64_t files = 0;
    std::int64_t references = 0;
    std::int64_t unresolved = 0;
    std::int64_t scannedFiles = 0;
    std::optional<std::string> lastError;

    // The counts of a snapshot (`scannedFiles` and `lastError` are the index's own).
    static PathReferenceSummary of(const PathReferenceSnapshot& snapshot);

    friend bool operator==(const PathReferenceSummary&, const PathReferenceSummary&) = default;
};

}  // namespace velto::core
