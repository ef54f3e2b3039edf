#include "VeltoCore/Model/LibraryTree.hpp"

#include <algorithm>
#include <climits>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Model/LibraryTreeIndex.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

std::string canonicalText(std::string_view text) {
    return base::isAscii(text) ? std::string(text) : base::normalizeNFC(text);
}

// The history Bubble's children carry at most this many into a conversation.
constexpr std::size_t kHistoryContextLimit = 20;

}  // namespace

// MARK: LibraryWarning

bool operator==(const LibraryWarning& a, const LibraryWarning& b) {
    return base::canonicallyEqual(a.url.native(), b.url.native()) &&
           base::canonicallyEqual(a.reason, b.reason);
}

std::size_t LibraryWarning::hash() const {
    return hashCombine(base::canonicalHash(url.native()), base::canonicalHash(reason));
}

// MARK: Lookups

LibraryTree::LibraryTree(std::filesystem::path rootURL, std::vector<Bubble> roots, Date generatedAt,
                         std::vector<LibraryWarning> warnings)
    : rootURL_(std::move(rootURL)),
      roots_(std::make_shared<const std::vector<Bubble>>(std::move(roots))),
      generatedAt_(generatedAt),
      warnings_(std::move(warnings)) {
    for (const Bubble& root : *roots_) {
        count_ += root.subtreeCount();
        idsNested_ = idsNested_ && root.idsNested();
    }
    index_ = std::make_shared<Index>(roots_, idsNested_);
}

std::optional<Bubble> LibraryTree::bubble(const BubbleID& id) const {
    std::string key = canonicalText(id.rawValue());
    const Bubble* found = index_->lookups().byID.find(detail::TreeLookups::hashID(key), key);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<Bubble> LibraryTree::bubble(const base::Uuid& uuid) const {
    const Bubble* found = index_->lookups().byUUID.find(uuid.hash(), uuid);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<Bubble> LibraryTree::bubbleForSession(const base::Uuid& sessionID) const {
    const Bubble* found = index_->lookups().bySession.find(sessionID.hash(), sessionID);
    if (found == nullptr) return std::nullopt;
    return *found;
}

bool LibraryTree::repeatsKeys() const {
    const detail::TreeLookups& lookups = index_->lookups();
    return !lookups.sharedIDs.empty() || !lookups.sharedUUIDs.empty();
}

std::optional<Bubble> LibraryTree::parent(const BubbleID& of) const {
    std::optional<Bubble> child = bubble(of);
    if (!child || !child->parentID()) return std::nullopt;
    return bubble(*child->parentID());
}

std::optional<Bubble> LibraryTree::containing(const std::filesystem::path& url) const {
    std::optional<storage::RelativePath> relative = storage::PathAlias::relative(url, rootURL_);
    if (!relative) return std::nullopt;
    std::string candidate = canonicalText(relative->string());
    const detail::BubbleIDMap& byID = index_->lookups().byID;
    while (!candidate.empty()) {
        if (const Bubble* found = byID.find(detail::TreeLookups::hashID(candidate), candidate)) {
            return *found;
        }
        std::size_t slash = candidate.rfind('/');
        candidate.resize(slash == std::string::npos ? 0 : slash);
    }
    return std::nullopt;
}

std::vector<Bubble> LibraryTree::contextChildren(const BubbleID& of, long long limit) const {
    std::optional<Bubble> owner = bubble(of);
    if (!owner) return {};
    std::size_t n = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    const std::vector<Bubble>& children = owner->children();
    if (!owner->meta().isHistory()) {
        return {children.begin(),
                children.begin() + static_cast<std::ptrdiff_t>(std::min(n, children.size()))};
    }
    struct Stamped {
        std::string stamp;
        const Bubble* bubble;
    };
    std::vector<Stamped> stamped;
    stamped.reserve(children.size());
    for (const Bubble& child : children) {
        std::string stamp;
        auto it = child.meta().extra.find("sessionCreatedAt");
        if (it != child.meta().extra.end()) {
            if (const std::string* text = it->second.node().ifString())
                stamp = canonicalText(*text);
        }
        stamped.push_back(Stamped{std::move(stamp), &child});
    }
    // Newest first; NFC texts order by scalar values when compared byte by byte.
    std::stable_sort(stamped.begin(), stamped.end(), [](const Stamped& a, const Stamped& b) {
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.bubble->canonicalID() > b.bubble->canonicalID();
    });
    std::size_t take = std::min({n, kHistoryContextLimit, stamped.size()});
    std::vector<Bubble> result;
    result.reserve(take);
    for (std::size_t i = 0; i < take; ++i)
        result.push_back(*stamped[i].bubble);
    return result;
}

// MARK: Sibling order

namespace {

struct SortEntry {
    std::size_t position;
    const Bubble* bubble;
};

bool precedes(const SortEntry& a, const SortEntry& b) {
    if (a.position != b.position) return a.position < b.position;
    int names = a.bubble->sortKey().compare(b.bubble->sortKey());
    if (names != 0) return names < 0;
    return a.bubble->canonicalID() < b.bubble->canonicalID();
}

std::vector<Bubble> sortSiblings(std::vector<Bubble> siblings,
                                 const std::vector<std::string>& order) {
    if (siblings.size() < 2) return siblings;
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        positions.emplace(canonicalText(order[i]), i);
    std::vector<SortEntry> entries;
    entries.reserve(siblings.size());
    for (const Bubble& sibling : siblings) {
        std::size_t position = SIZE_MAX;
        if (!positions.empty()) {
            auto it = positions.find(canonicalText(sibling.folderName()));
            if (it != positions.end()) position = it->second;
        }
        entries.push_back(SortEntry{position, &sibling});
    }
    // A level whose membership changed is usually still in order (a Bubble replaced in
    // place keeps its folder name): one pass answers that without sorting.
    bool inOrder = true;
    for (std::size_t i = 1; i < entries.size() && inOrder; ++i) {
        inOrder = !precedes(entries[i], entries[i - 1]);
    }
    if (inOrder) return siblings;
    std::stable_sort(entries.begin(), entries.end(), precedes);
    std::vector<Bubble> result;
    result.reserve(entries.size());
    for (const SortEntry& entry : entries)
        result.push_back(*entry.bubble);
    return result;
}

}  // namespace

std::vector<Bubble> LibraryTree::sorted(std::vector<Bubble> siblings,
                                        const std::vector<std::string>& order) {
    return sortSiblings(std::move(siblings), order);
}

// MARK: Replacing subtrees

namespace {

// Collects up to two Bubbles whose NFC id is `key`, descending only into subtrees whose
// ids are prefixes of it. Complete for trees whose ids nest.
void findNested(const std::vector<Bubble>& level, const std::string& key,
                std::vector<const Bubble*>& found) {
    for (const Bubble& node : level) {
        const std::string& id = node.canonicalID();
        if (id == key) {
            found.push_back(&node);
            if (found.size() > 1) return;
        } else if (key.size() > id.size() && key.compare(0, id.size(), id) == 0 &&
                   key[id.size()] == '/') {
            findNested(node.children(), key, found);
            if (found.size() > 1) return;
        }
    }
}

struct Rebuild {
    const LibraryTree& current;
    bool nested;
    // Keyed by NFC ids.
    std::unordered_map<std::string, const Bubble*> replacements;
    std::unordered_set<std::string> removing;
    // Additions by the NFC id of their parent; "" holds those without a parent.
    std::unordered_map<std::string, std::vector<const Bubble*>> additions;
    // The NFC ids of every target and of every folder path above one: only subtrees
    // whose id is listed here can hold a change.
    std::unordered_set<std::string> onPath;
    const std::optional<BubbleMeta>& rootSettings;

    // The Bubble `current.bubble(_:)` gives for an NFC id, without building the
    // lookup maps when the tree's ids nest and the id is unique.
    std::optional<Bubble> find(const std::string& key) const {
        if (nested) {
            std::vector<const Bubble*> found;
            findNested(current.roots(), key, found);
            if (found.empty()) return std::nullopt;
            if (found.size() == 1) return *found.front();
        }
        return current.bubble(BubbleID(key));
    }

    void markPath(const std::string& id) {
        std::size_t slash = 0;
        while ((slash = id.find('/', slash)) != std::string::npos) {
            onPath.insert(id.substr(0, slash));
            ++slash;
        }
        onPath.insert(id);
    }

    bool unchanged(const Bubble& node, bool inheritedHidden) const {
        return node.idsNested() && node.hiddenConsistent() &&
               node.effectiveHidden() == (inheritedHidden || node.meta().hidden) &&
               !onPath.contains(node.canonicalID());
    }

    static BubbleFormat derivedFormat(const Bubble& base, const std::vector<Bubble>& kids) {
        std::optional<BubbleFormat> source = base.sourceFormat();
        if (!source) return base.format();
        for (const Bubble& kid : kids) {
            if (kid.format() != *source) return BubbleFormat::mixed;
        }
        return *source;
    }

    static bool sameChildren(const std::vector<Bubble>& a, const std::vector<Bubble>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i])) return false;
        }
        return true;
    }

    Bubble rebuilt(const Bubble& base, bool hidden, bool always) const {
        std::vector<Bubble> kids = level(base.children(), &base.id(), hidden);
        if (!always && hidden == base.effectiveHidden() && sameChildren(kids, base.children())) {
            return base;
        }
        BubbleFormat format = derivedFormat(base, kids);
        return base.withChildren(std::move(kids), hidden, format);
    }

    std::vector<Bubble> level(const std::vector<Bubble>& nodes, const BubbleID* parent,
                              bool inheritedHidden) const {
        std::string parentKey = parent ? canonicalText(parent->rawValue()) : std::string();
        auto added = additions.find(parentKey);
        std::vector<Bubble> result;
        result.reserve(nodes.size());
        bool membershipChanged = false;
        for (const Bubble& node : nodes) {
            if (unchanged(node, inheritedHidden)) {
                result.push_back(node);
                continue;
            }
            const std::string& key = node.canonicalID();
            if (removing.contains(key)) {
                membershipChanged = true;
                continue;
            }
            auto replacement = replacements.find(key);
            const Bubble& base = replacement != replacements.end() ? *replacement->second : node;
            bool hidden = inheritedHidden || base.meta().hidden;
            result.push_back(rebuilt(base, hidden, false));
            if (replacement != replacements.end()) membershipChanged = true;
        }
        if (added != additions.end()) {
            for (const Bubble* bubble : added->second) {
                bool hidden = inheritedHidden || bubble->meta().hidden;
                result.push_back(rebuilt(*bubble, hidden, true));
            }
            if (!added->second.empty()) membershipChanged = true;
        }

        const BubbleMeta* settings = nullptr;
        if (parent == nullptr) {
            if (rootSettings) settings = &*rootSettings;
        } else if (auto it = replacements.find(parentKey); it != replacements.end()) {
            settings = &it->second->meta();
        }
        if (!membershipChanged && settings == nullptr) return result;

        if (settings != nullptr) return sortSiblings(std::move(result), settings->order);
        if (parent != nullptr) {
            if (std::optional<Bubble> existing = find(parentKey)) {
                return sortSiblings(std::move(result), existing->meta().order);
            }
        }
        std::vector<std::string> present;
        present.reserve(nodes.size());
        for (const Bubble& node : nodes)
            present.push_back(node.folderName());
        return sortSiblings(std::move(result), present);
    }
};

}  // namespace

LibraryTree LibraryTree::replacing(
    const Replacements& replacements, const Removals& removing,
    const std::optional<BubbleMeta>& rootSettings,
    const std::optional<std::vector<LibraryWarning>>& warnings) const {
    Rebuild rebuild{*this, idsNested_, {}, {}, {}, {}, rootSettings};
    for (const BubbleID& id : removing) {
        std::string key = canonicalText(id.rawValue());
        rebuild.markPath(key);
        rebuild.removing.insert(std::move(key));
    }
    for (const auto& [id, bubble] : replacements) {
        std::string key = canonicalText(id.rawValue());
        rebuild.markPath(key);
        bool inTree = rebuild.find(key).has_value();
        if (!inTree || rebuild.removing.contains(key)) {
            std::string parentKey =
                bubble.parentID() ? canonicalText(bubble.parentID()->rawValue()) : std::string();
            if (!parentKey.empty()) rebuild.markPath(parentKey);
            rebuild.additions[std::move(parentKey)].push_back(&bubble);
        }
        rebuild.replacements.emplace(std::move(key), &bubble);
    }
    // Additions in a stable order (the replacement map has none of its own): by id.
    for (auto& [parent, list] : rebuild.additions) {
        std::sort(list.begin(), list.end(), [](const Bubble* a, const Bubble* b) {
            return a->canonicalID() < b->canonicalID();
        });
    }
    std::vector<Bubble> roots = rebuild.level(*roots_, nullptr, false);
    auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    LibraryTree next(rootURL_, std::move(roots), Date(now.time_since_epoch()),
                     warnings ? *warnings : warnings_);
    next.index_->deriveFrom(index_);
    return next;
}

// MARK: Equality

bool operator==(const LibraryTree& a, const LibraryTree& b) {
    if (!base::canonicallyEqual(a.rootURL_.native(), b.rootURL_.native())) return false;
    if (a.generatedAt_ != b.generatedAt_ || a.warnings_ != b.warnings_) return false;
    const std::vector<Bubble>& x = *a.roots_;
    const std::vector<Bubble>& y = *b.roots_;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
    }
    return true;
}

std::size_t LibraryTree::hash() const {
    std::size_t seed = base::canonicalHash(rootURL_.native());
    seed = hashCombine(seed, roots_->size());
    for (const Bubble& root : *roots_)
        seed = hashCombine(seed, root.hash());
    seed = hashCombine(seed, std::hash<long long>{}(generatedAt_.time_since_epoch().count()));
    for (const LibraryWarning& warning : warnings_)
        seed = hashCombine(seed, warning.hash());
    return seed;
}

}  // namespace velto::core
