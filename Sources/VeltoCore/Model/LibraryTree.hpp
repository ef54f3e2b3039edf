#pragma once

// The scanned tree of one library at one moment, with its lookups.
//
// A tree is an immutable value. Its Bubbles are shared immutable nodes, so copying a
// tree, handing it to other threads and deriving the next tree after a partial rescan
// are cheap: `replacing` makes new nodes only on the paths to what changed and leaves
// every untouched subtree shared with the old tree.
//
// The lookups (by id, identity UUID and conversation) are made on first use, by whichever
// thread asks first: a tree that `replacing` derived takes over the persistent maps of the
// tree it came from and changes the entries of the Bubbles that changed, so neither the
// update nor the first lookup after it walks the whole library. The flattened list is
// built once per tree, on first use.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"

namespace velto::core {

struct LibraryWarning {
    std::filesystem::path url;
    std::string reason;

    LibraryWarning(std::filesystem::path url, std::string reason)
        : url(std::move(url)), reason(std::move(reason)) {}

    friend bool operator==(const LibraryWarning& a, const LibraryWarning& b);
    std::size_t hash() const;
};

class LibraryTree {
public:
    using Date = base::Iso8601::TimePoint;
    using Replacements = std::unordered_map<BubbleID, Bubble>;
    using Removals = std::unordered_set<BubbleID>;

    LibraryTree(std::filesystem::path rootURL, std::vector<Bubble> roots, Date generatedAt,
                std::vector<LibraryWarning> warnings);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const std::vector<Bubble>& roots() const { return *roots_; }
    Date generatedAt() const { return generatedAt_; }
    const std::vector<LibraryWarning>& warnings() const { return warnings_; }

    // Every Bubble, each before its descendants (roots taken from last to first).
    const std::vector<Bubble>& allBubbles() const;
    std::size_t count() const { return count_; }

    std::optional<Bubble> bubble(const BubbleID& id) const;
    // By identity UUID: the last such Bubble in `allBubbles`.
    std::optional<Bubble> bubble(const base::Uuid& uuid) const;
    // By the conversation UUID its meta records under "sessionID": the first such Bubble.
    std::optional<Bubble> bubbleForSession(const base::Uuid& sessionID) const;
    // Whether two Bubbles share an id or an identity UUID (copied folders can): the lookups
    // then answer with one of them.
    bool repeatsKeys() const;
    // Nothing for a root or an unknown id.
    std::optional<Bubble> parent(const BubbleID& of) const;
    // The innermost Bubble whose folder holds `url`; nothing outside the library and for
    // the library folder itself.
    std::optional<Bubble> containing(const std::filesystem::path& url) const;
    // The children of a Bubble for a conversation's context: the first `limit` in stored
    // order; for the history Bubble the newest by "sessionCreatedAt", never more than 20.
    std::vector<Bubble> contextChildren(const BubbleID& of, long long limit) const;

    // The next tree after a partial rescan: `replacements` (each with its whole subtree)
    // replace Bubbles in place or are added under their parent, `removing` drops
    // subtrees, `rootSettings` orders the roots, `warnings` replaces the warnings.
    LibraryTree replacing(const Replacements& replacements, const Removals& removing,
                          const std::optional<BubbleMeta>& rootSettings,
                          const std::optional<std::vector<LibraryWarning>>& warnings) const;

    // Siblings in display order: those `order` names first, in its order (first occurrence
    // counts), then the rest in the localized standard order of their folder names; ties
    // by id. Stable.
    static std::vector<Bubble> sorted(std::vector<Bubble> siblings,
                                      const std::vector<std::string>& order);

    friend bool operator==(const LibraryTree& a, const LibraryTree& b);
    std::size_t hash() const;

    // JSON form of the library index's cache: URLs as absolute file URL texts,
    // "generatedAt" as seconds since 2001-01-01T00:00:00Z.
    void encode(base::JsonWriter& writer) const;
    std::string encoded() const;
    // Throws base::JsonError on damaged text, a missing or malformed member, or past the
    // reader's depth and size limits.
    static LibraryTree decode(std::string_view text);
    static LibraryTree decode(base::JsonNode&& node);
    // A std::string or a literal is text too: without this, it would convert to a JSON
    // string node as readily as to a view, and the call would be ambiguous.
    template <std::convertible_to<std::string_view> Text>
    static LibraryTree decode(const Text& text) {
        return decode(std::string_view(text));
    }

private:
    struct Index;

    std::filesystem::path rootURL_;
    // Shared by copies, like the lookups that point into it.
    std::shared_ptr<const std::vector<Bubble>> roots_;
    Date generatedAt_;
    std::vector<LibraryWarning> warnings_;
    std::size_t count_ = 0;
    bool idsNested_ = true;
    std::shared_ptr<Index> index_;
};

namespace TitleText {
// The text with every run of white space (line breaks included) made one space and none
// at either end.
std::string normalized(std::string_view text);
}  // namespace TitleText

}  // namespace velto::core

template <>
struct std::hash<velto::core::LibraryTree> {
    std::size_t operator()(const velto::core::LibraryTree& tree) const { return tree.hash(); }
};
template <>
struct std::hash<velto::core::LibraryWarning> {
    std::size_t operator()(const velto::core::LibraryWarning& warning) const {
        return warning.hash();
    }
};
