#pragma once

// The organise suggestions of the manage mode, derived from a library tree: same-named
// sibling Bubbles that could be merged, one suggestion to delete the Bubbles that have been
// empty for at least a day, minus what the user dismissed; and the options an agent offers
// in double square brackets. Pure functions: no file access, no state, no clock.
//
// Names, base names and keys compare under Unicode canonical equivalence; lengths count
// user-perceived characters, and the patterns only ever cut a name between them.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/Organise/ManageSuggestion.hpp"
#include "VeltoCore/Library/Organise/ManageSuggestionProbe.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

struct ManageSuggestionRules {
    using Date = ManageSuggestionProbe::Date;
    using Keys = std::unordered_set<std::string, base::CanonicalHash, base::CanonicalEqual>;

    // The most suggestions the manage mode shows at once; the operations return all of
    // theirs and the caller keeps the first.
    static constexpr std::size_t limit = 3;
    static constexpr std::size_t mergeMinimum = 2;
    // Exactly one day qualifies.
    static constexpr std::chrono::seconds emptyMinimumAge{86'400};

    // Not the history Bubble nor inside it, not effectively hidden, no meta `kind`.
    static bool eligible(const Bubble& bubble, const LibraryTree& tree);
    // The eligible leaves in flattened order without instructions, run script, input plan or
    // interactive page: what the empty probe is worth asking about.
    static std::vector<ManageSuggestionProbe::Candidate> emptyCandidates(const LibraryTree& tree);
    // The first merge suggestion, the empty suggestion, then the other merge suggestions
    // (those of more members first).
    static std::vector<ManageSuggestion> suggestions(
        const LibraryTree& tree, const ManageSuggestionProbe::EmptyFolders& empty,
        const Keys& dismissed, Date now);
    // The texts of "[[…]]" runs of at most 40 characters, trimmed of spaces and tabs, each
    // once, in order of first appearance.
    static std::vector<std::string> options(std::string_view text);
    // The name without copy markers ("副本", "拷贝", "copy", with or without a number), a
    // number in parentheses, or a trailing number when a sibling in `known` (normalized
    // names) has the name without it; in lower case. Empty for a name of white space only.
    static std::string baseName(std::string_view name, const Keys& known);
    // The names of the Bubble's ancestors, outermost first, and its own, joined by " › ".
    static std::string crumb(const Bubble& bubble, const LibraryTree& tree);
};

}  // namespace velto::core
