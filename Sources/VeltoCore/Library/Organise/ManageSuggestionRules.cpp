#include "VeltoCore/Library/Organise/ManageSuggestionRules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "VeltoBase/Text/Regex.hpp"
#include "VeltoCore/Editor/LibraryEditor.hpp"

namespace velto::core {

namespace {

using Keys = ManageSuggestionRules::Keys;
using ParentID = std::optional<BubbleID>;

// The byte offset of the code point after the one at `offset`.
std::size_t nextCodePoint(std::string_view text, std::size_t offset) {
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
        ++offset;
    return offset;
}

// The leftmost match at or after `from` that begins and ends between characters.
std::optional<base::RegexMatch> firstWholeMatch(const base::Regex& regex, std::string_view text,
                                                std::size_t from = 0) {
    while (from <= text.size()) {
        std::optional<base::RegexMatch> match = regex.firstMatch(text, from);
        if (!match) return std::nullopt;
        if (base::isGraphemeBoundary(text, match->begin()) &&
            base::isGraphemeBoundary(text, match->end())) {
            return match;
        }
        from = nextCodePoint(text, match->begin());
    }
    return std::nullopt;
}

// `text` without a match of `suffix` (anchored at its end).
std::string removingSuffix(const base::Regex& suffix, std::string text) {
    if (const auto match = firstWholeMatch(suffix, text)) text.erase(match->begin());
    return text;
}

std::string lowercased(const std::string& text) {
    if (base::isAscii(text) || !base::isValidUtf8(text)) {
        std::string out = text;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool startsWithCharacters(const std::string& text, const std::string& prefix) {
    const std::string whole = base::normalizeNFC(text);
    const std::string start = base::normalizeNFC(prefix);
    return whole.starts_with(start) && base::isGraphemeBoundary(whole, start.size());
}

const base::Regex& copyMarker() {
    static const base::Regex regex(R"(\s*(副本|拷贝|copy)(\s*\d+)?\z)",
                                   base::Regex::Options{.caseInsensitive = true});
    return regex;
}
const base::Regex& numberInParentheses() {
    static const base::Regex regex(R"(\s*[（(]\d+[)）]\z)");
    return regex;
}
const base::Regex& trailingNumber() {
    static const base::Regex regex(R"(\A(.+?)\s+\d+\z)");
    return regex;
}
const base::Regex& optionRun() {
    static const base::Regex regex(R"(\[\[([^\[\]\r\n]+)\]\])");
    return regex;
}

// The Bubble's ancestors, innermost first, as far as the tree knows them. A malformed tree
// whose parents loop ends after as many steps as it has Bubbles.
template <class Visit>
void forEachAncestor(const Bubble& bubble, const LibraryTree& tree, Visit&& visit) {
    ParentID parent = bubble.parentID();
    for (std::size_t steps = 0; parent && steps <= tree.count(); ++steps) {
        std::optional<Bubble> found = tree.bubble(*parent);
        if (!found) return;
        if (!visit(*found)) return;
        parent = found->parentID();
    }
}

std::string emptyKey(const Bubble& bubble) {
    return "empty:" + (bubble.uuid() ? bubble.uuid()->uuidString() : bubble.id().rawValue());
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

struct ParentHash {
    std::size_t operator()(const ParentID& parent) const {
        return parent ? parent->hash() : 0x9e3779b97f4a7c15ULL;
    }
};

struct MergeGroup {
    ParentID parentID;
    std::string name;

    friend bool operator==(const MergeGroup& a, const MergeGroup& b) {
        return a.parentID == b.parentID && base::canonicallyEqual(a.name, b.name);
    }
};

struct MergeGroupHash {
    std::size_t operator()(const MergeGroup& group) const {
        return ParentHash()(group.parentID) * 31 + base::canonicalHash(group.name);
    }
};

using KnownNames = std::unordered_map<ParentID, Keys, ParentHash>;
using SameBase = std::unordered_map<std::string, std::unordered_set<BubbleID>, base::CanonicalHash,
                                    base::CanonicalEqual>;

bool hasAncestor(const Bubble& bubble, const std::unordered_set<BubbleID>& ids,
                 const LibraryTree& tree) {
    if (bubble.parentID() && ids.contains(*bubble.parentID())) return true;
    bool found = false;
    forEachAncestor(bubble, tree, [&](const Bubble& ancestor) {
        found = ancestor.parentID() && ids.contains(*ancestor.parentID());
        return !found;
    });
    return found;
}

// Members that already sit in a folder named after them.
bool alreadyGrouped(const std::vector<Bubble>& members, const MergeGroup& group,
                    const KnownNames& known, const LibraryTree& tree) {
    if (members.empty() || !members.front().parentID()) return false;
    const BubbleID& parentID = *members.front().parentID();
    for (const Bubble& member : members) {
        if (member.parentID() != parentID) return false;
    }
    const std::optional<Bubble> parent = tree.bubble(parentID);
    if (!parent) return false;
    static const Keys none;
    const auto names = known.find(group.parentID);
    const std::string parentBase = ManageSuggestionRules::baseName(
        parent->name(), names == known.end() ? none : names->second);
    return startsWithCharacters(parentBase, group.name);
}

struct RankedSuggestion {
    ManageSuggestion suggestion;
    std::size_t count;
    std::size_t rank;
};

std::vector<ManageSuggestion> mergeSuggestions(const LibraryTree& tree, const Keys& dismissed) {
    std::vector<Bubble> eligible;
    for (const Bubble& bubble : tree.allBubbles()) {
        if (ManageSuggestionRules::eligible(bubble, tree)) eligible.push_back(bubble);
    }
    KnownNames known;
    for (const Bubble& bubble : eligible)
        known[bubble.parentID()].insert(TitleText::normalized(bubble.name()));

    std::vector<std::pair<MergeGroup, std::vector<Bubble>>> groups;
    std::unordered_map<MergeGroup, std::size_t, MergeGroupHash> ranks;
    SameBase sameBase;
    for (const Bubble& bubble : eligible) {
        std::string base = ManageSuggestionRules::baseName(bubble.name(), known[bubble.parentID()]);
        if (base.empty()) continue;
        MergeGroup group{bubble.parentID(), base};
        auto [at, added] = ranks.try_emplace(group, groups.size());
        if (added) groups.emplace_back(std::move(group), std::vector<Bubble>{});
        groups[at->second].second.push_back(bubble);
        sameBase[base].insert(bubble.id());
    }

    std::vector<RankedSuggestion> ranked;
    for (std::size_t rank = 0; rank < groups.size(); ++rank) {
        const auto& [group, bubbles] = groups[rank];
        std::string token;
        if (group.parentID) {
            const std::optional<Bubble> parent = tree.bubble(*group.parentID);
            token = parent && parent->uuid() ? parent->uuid()->uuidString()
                                             : group.parentID->rawValue();
        }
        std::string key = "merge:" + token + "/" + group.name;
        if (dismissed.contains(key) || dismissed.contains("merge:" + group.name)) continue;

        const std::unordered_set<BubbleID>& relatives = sameBase[group.name];
        std::vector<Bubble> members;
        for (const Bubble& bubble : bubbles) {
            if (!hasAncestor(bubble, relatives, tree)) members.push_back(bubble);
        }
        if (members.size() < ManageSuggestionRules::mergeMinimum) continue;
        if (LibraryEditor::mergeUnavailableReason(members)) continue;
        if (alreadyGrouped(members, group, known, tree)) continue;

        std::optional<std::string> name;
        std::size_t nameLength = 0;
        std::vector<std::string> crumbs;
        std::vector<BubbleID> ids;
        for (const Bubble& member : members) {
            std::string candidate = TitleText::normalized(member.name());
            const std::size_t length = base::graphemeCount(candidate);
            if (!name || length < nameLength ||
                (length == nameLength && base::compareCanonically(candidate, *name) < 0)) {
                name = std::move(candidate);
                nameLength = length;
            }
            crumbs.push_back(ManageSuggestionRules::crumb(member, tree));
            ids.push_back(member.id());
        }
        std::string text = std::to_string(members.size()) + " 个「" + *name + "」可以合并";
        std::string prompt = text + "：" + joined(crumbs, "、");
        ranked.push_back(
            RankedSuggestion{ManageSuggestion(ManageSuggestion::Kind::merge, std::move(text),
                                              std::move(prompt), {std::move(key)}, std::move(ids)),
                             members.size(), rank});
    }
    std::ranges::stable_sort(ranked, [](const RankedSuggestion& a, const RankedSuggestion& b) {
        return a.count > b.count;
    });
    std::vector<ManageSuggestion> result;
    result.reserve(ranked.size());
    for (RankedSuggestion& entry : ranked)
        result.push_back(std::move(entry.suggestion));
    return result;
}

std::optional<ManageSuggestion> emptySuggestion(const LibraryTree& tree,
                                                const ManageSuggestionProbe::EmptyFolders& empty,
                                                const Keys& dismissed,
                                                ManageSuggestionRules::Date now) {
    std::vector<std::string> keys;
    std::vector<std::string> crumbs;
    std::vector<BubbleID> members;
    for (const Bubble& bubble : tree.allBubbles()) {
        const auto probed = empty.find(bubble.id());
        if (probed == empty.end()) continue;
        if (now - probed->second < ManageSuggestionRules::emptyMinimumAge) continue;
        if (!ManageSuggestionRules::eligible(bubble, tree)) continue;
        if (bubble.hasChildren() || bubble.skillURL()) continue;
        std::string key = emptyKey(bubble);
        if (dismissed.contains(key)) continue;
        keys.push_back(std::move(key));
        crumbs.push_back(ManageSuggestionRules::crumb(bubble, tree));
        members.push_back(bubble.id());
    }
    if (members.empty()) return std::nullopt;
    const std::string count = std::to_string(members.size());
    return ManageSuggestion(
        ManageSuggestion::Kind::empty, "有 " + count + " 个空 Bubble，删掉？",
        "有 " + count + " 个空 Bubble（没有文件、子级和做法），删掉？：" + joined(crumbs, "、"),
        std::move(keys), std::move(members));
}

}  // namespace

bool ManageSuggestionRules::eligible(const Bubble& bubble, const LibraryTree& tree) {
    if (bubble.meta().isHistory() || bubble.effectiveHidden() || bubble.meta().kind) return false;
    bool insideHistory = false;
    forEachAncestor(bubble, tree, [&](const Bubble& ancestor) {
        insideHistory = ancestor.meta().isHistory();
        return !insideHistory;
    });
    return !insideHistory;
}

std::vector<ManageSuggestionProbe::Candidate> ManageSuggestionRules::emptyCandidates(
    const LibraryTree& tree) {
    std::vector<ManageSuggestionProbe::Candidate> candidates;
    for (const Bubble& bubble : tree.allBubbles()) {
        if (!eligible(bubble, tree) || bubble.hasChildren() || bubble.skillURL() ||
            bubble.runScriptURL() || bubble.meta().input || bubble.meta().interactive) {
            continue;
        }
        candidates.push_back({bubble.id(), bubble.url()});
    }
    return candidates;
}

std::vector<ManageSuggestion> ManageSuggestionRules::suggestions(
    const LibraryTree& tree, const ManageSuggestionProbe::EmptyFolders& empty,
    const Keys& dismissed, Date now) {
    std::vector<ManageSuggestion> merges = mergeSuggestions(tree, dismissed);
    std::optional<ManageSuggestion> deletion = emptySuggestion(tree, empty, dismissed, now);
    std::vector<ManageSuggestion> result;
    result.reserve(merges.size() + 1);
    auto merge = merges.begin();
    if (merge != merges.end()) result.push_back(std::move(*merge++));
    if (deletion) result.push_back(std::move(*deletion));
    for (; merge != merges.end(); ++merge)
        result.push_back(std::move(*merge));
    return result;
}

std::vector<std::string> ManageSuggestionRules::options(std::string_view text) {
    constexpr std::size_t longest = 40;
    std::vector<std::string> taken;
    Keys seen;
    std::size_t from = 0;
    while (const auto match = firstWholeMatch(optionRun(), text, from)) {
        from = match->end();
        const std::string run = match->text(1);
        if (base::graphemeCount(run) > longest) continue;
        const std::size_t first = run.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        std::string option = run.substr(first, run.find_last_not_of(" \t") - first + 1);
        if (!seen.insert(option).second) continue;
        taken.push_back(std::move(option));
    }
    return taken;
}

std::string ManageSuggestionRules::baseName(std::string_view name, const Keys& known) {
    std::string s = TitleText::normalized(name);
    std::string before;
    do {
        before = s;
        s = removingSuffix(copyMarker(), std::move(s));
        s = removingSuffix(numberInParentheses(), std::move(s));
        if (const auto match = firstWholeMatch(trailingNumber(), s)) {
            std::string stem = match->text(1);
            if (base::isGraphemeBoundary(s, stem.size()) && known.contains(stem))
                s = std::move(stem);
        }
        s = TitleText::normalized(s);
    } while (!s.empty() && s != before);
    return lowercased(before);
}

std::string ManageSuggestionRules::crumb(const Bubble& bubble, const LibraryTree& tree) {
    std::vector<std::string> names{bubble.name()};
    forEachAncestor(bubble, tree, [&](const Bubble& ancestor) {
        names.push_back(ancestor.name());
        return true;
    });
    std::ranges::reverse(names);
    return joined(names, " › ");
}

}  // namespace velto::core
