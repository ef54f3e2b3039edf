#pragma once

// One organise suggestion of the manage mode: same-named Bubbles that could be merged,
// Bubbles that have stayed empty and could be deleted, or an option the manage
// conversation's agent offered. The suggestion row keeps one chip per `identity`;
// dismissing a chip adds its `keys` to the dismissed set, which keeps a suggestion with
// any of those keys from coming back.
//
// Texts and keys compare and hash under Unicode canonical equivalence, like the names they
// are made of: a name spelled NFD on disk gives the same suggestion as its NFC spelling.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

struct ManageSuggestion {
    enum class Kind { merge, empty, option };

    Kind kind;
    // The short line on the chip.
    std::string text;
    // What goes with the suggestion when it is picked.
    std::string prompt;
    // "merge:" + parent token + "/" + base name, "empty:" + identity UUID (upper case) or
    // id, "option:" + option text.
    std::vector<std::string> keys;
    std::vector<BubbleID> members;

    ManageSuggestion(Kind kind, std::string text, std::string prompt, std::vector<std::string> keys,
                     std::vector<BubbleID> members);

    // The suggestion for one option text, taken as it is.
    static ManageSuggestion option(std::string text);

    // The kind's raw value, U+0001 and the text: the same for two suggestions of one kind
    // and text whatever their members.
    std::string identity() const;

    friend bool operator==(const ManageSuggestion& a, const ManageSuggestion& b);
    std::size_t hash() const;
};

// "merge", "empty", "option".
const char* toString(ManageSuggestion::Kind kind);
// Nothing for any other text, another letter case included.
std::optional<ManageSuggestion::Kind> manageSuggestionKind(std::string_view rawValue);

}  // namespace velto::core

template <>
struct std::hash<velto::core::ManageSuggestion> {
    std::size_t operator()(const velto::core::ManageSuggestion& suggestion) const {
        return suggestion.hash();
    }
};
