#pragma once

// Finds the file-path literals written in a library document, decides which library folder
// (target) each one points to, and forms the new text of a literal once its target moved,
// in the literal's own style and spelling.
//
// Literals are found with ICU regular expressions under a time limit, so a hostile document
// costs bounded time: a match that runs past it fails the whole parse with
// base::RegexError (timeLimitExceeded), and the caller skips that document. Matches never
// cross a line feed, so only lines holding a "/" are matched at all.
//
// Strings are compared under canonical equivalence (the stored paths are NFC): a literal
// written in NFD finds its NFC target, and its replacement is written in NFD again.
//
// A parser is an immutable value once built: use it from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeltoCore/Index/PathReference.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

class PathReferenceParser {
public:
    // Keys of the lookup are NFC already, so plain byte hashing, looked up without copies.
    struct FormHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    struct Result {
        std::vector<PathReference> references;                  // in text order
        std::vector<PathReferenceFile::Unresolved> unresolved;  // in text order
    };

    // A candidate range in the text, in UTF-8 bytes.
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    // Whether a canonical path names a folder on disk: a file URL of a folder ends in "/".
    // The index answers through its file system; without one no URL gets the "/".
    using FolderProbe = std::function<bool(const std::string& canonicalPath)>;

    struct Options {
        // Steps of ICU's match engine allowed per match (about a millisecond each).
        std::int32_t timeLimit = 1000;
        FolderProbe isFolder;
        const storage::PathAliasTable* aliases = &storage::PathAliasTable::platform();
    };

    // `home` is the user's home folder as the system reports it (neither folded nor
    // composed). Cannot fail.
    PathReferenceParser(std::string root, std::map<std::string, PathReferenceTarget> targets,
                        PathVariables variables, std::string home);
    PathReferenceParser(std::string root, std::map<std::string, PathReferenceTarget> targets,
                        PathVariables variables, std::string home, Options options);

    const std::string& root() const { return root_; }
    const std::map<std::string, PathReferenceTarget>& targets() const { return targets_; }
    const PathVariables& variables() const { return variables_; }
    const std::string& home() const { return home_; }
    // Every written form of every target's path (NFC) -> target key.
    const std::unordered_map<std::string, std::string, FormHash, std::equal_to<>>& lookup() const {
        return lookup_;
    }
    // The forms of `lookup` that hold white space.
    const std::vector<std::string>& spacedTargets() const { return spacedTargets_; }

    // The literals of `text` (a document's content without its byte-order mark). `file` is
    // the path whose parent folder bases "./" and "../" literals. Offsets count from the
    // start of `text`. Candidates whose bytes are not valid UTF-8 are passed over, and an
    // ill-formed byte in a context line becomes U+FFFD, so that everything returned is text.
    // Throws base::RegexError when a pattern cannot be compiled or a match runs out of time.
    Result parse(std::string_view text, std::string_view file) const;

    // A whole document as stored: nothing when it is not valid UTF-8 (it is not indexed);
    // otherwise `parse` of the text after a UTF-8 byte-order mark, with offsets counting
    // the mark.
    std::optional<Result> parseDocument(std::string_view bytes, std::string_view file) const;

    // The new text of a reference under the current targets and variables; nothing when it
    // cannot be rewritten (its target is absent or unknown, its variable was removed).
    // `file` is the document's current canonical path.
    std::optional<std::string> replacement(const PathReference& reference,
                                           std::string_view file) const;

    // The relative path of `target` seen from the folder `base`: "../c/d", "./b", "./".
    static std::string relative(std::string_view base, std::string_view target);

    // The ranges of literals that spell a target form holding white space, which the
    // bare-token rule would cut apart.
    std::vector<Range> spacedRanges(std::string_view text, std::string_view file) const;

    // A pattern that matches `literal` and nothing else: each character escaped on its own,
    // never a \Q...\E block (which a literal holding "\E" would end).
    static std::string escapedPattern(std::string_view literal);

    // One literal: `literal` with "\/" undone, `raw` as written. Nothing when it resolves
    // to no reference.
    std::optional<PathReference> resolve(std::string_view literal, std::string_view raw,
                                         std::int64_t offset, std::int64_t line,
                                         std::string_view file) const;

private:
    struct Variable {
        std::string name;  // as configured
        std::string key;   // NFC, for comparisons
        std::string path;
    };

    std::optional<std::pair<std::string, std::string>> matchTarget(std::string_view path) const;
    std::vector<std::string> spacedForms(std::string_view file) const;
    std::string unfoldAlias(std::string_view path) const;

    std::string root_;
    std::map<std::string, PathReferenceTarget> targets_;
    PathVariables variables_;
    std::string home_;
    Options options_;
    std::string homeKey_;             // home in NFC
    std::vector<Variable> byLength_;  // longest names first
    std::unordered_map<std::string, std::string, FormHash, std::equal_to<>> lookup_;
    std::size_t longestForm_ = 0;
    std::vector<std::string> spacedTargets_;
    std::vector<std::string> spacedNeedles_;  // last components of the spaced forms
    struct SpacedCache;
    std::shared_ptr<SpacedCache> spacedCache_;
};

}  // namespace velto::core
