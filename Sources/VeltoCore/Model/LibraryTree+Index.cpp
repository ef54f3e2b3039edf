#include <algorithm>
#include <unordered_map>

#include "VeltoCore/Model/LibraryTreeIndex.hpp"

namespace velto::core {

namespace detail {

namespace {

// The key a map entry of `holder` has: ids view into the holder's own node.
std::string_view mapKey(const Bubble& holder, std::string_view) {
    return holder.canonicalID();
}
const base::Uuid& mapKey(const Bubble&, const base::Uuid& key) {
    return key;
}

// Above this many holders of repeated keys, a derivation re-resolving them all would cost
// more than it saves.
constexpr std::size_t kMaxSharedHolders = 256;

// The entries of one map, collected in flattened order; the walk fills all three maps
// at once, since every visit of a node of a large tree is a cache miss.
template <class Map>
class MapBuilder {
public:
    using Entry = typename Map::Entry;

    void reserve(std::size_t count) {
        entries_.reserve(count);
        items_.reserve(count);
    }
    void add(std::uint64_t hash, decltype(Entry::key) key, const Bubble& bubble) {
        items_.push_back(Item{Map::pathOrder(hash), static_cast<std::uint32_t>(entries_.size())});
        entries_.push_back(Entry{hash, key, bubble});
    }

    // The map, with the holders of repeated keys in `shared`; of those, the last in
    // flattened order wins when `lastWins`, else the first.
    template <class Shared>
    Map finish(bool lastWins, std::vector<Shared>& shared) {
        std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
            return a.order != b.order ? a.order < b.order : a.index < b.index;
        });
        std::vector<Entry> sorted;
        sorted.reserve(items_.size());
        for (std::size_t begin = 0; begin < items_.size();) {
            Entry& first = entries_[items_[begin].index];
            std::size_t end = begin + 1;
            while (end < items_.size() && entries_[items_[end].index].hash == first.hash)
                ++end;
            if (end - begin == 1) {
                sorted.push_back(std::move(first));
            } else {
                resolveRun(begin, end, lastWins, sorted, shared);
            }
            begin = end;
        }
        return Map::fromSorted(std::move(sorted));
    }

private:
    struct Item {
        std::uint64_t order;
        std::uint32_t index;
    };

    // Entries of one hash, maybe of several keys, each key's in flattened order.
    template <class Shared>
    void resolveRun(std::size_t begin, std::size_t end, bool lastWins, std::vector<Entry>& sorted,
                    std::vector<Shared>& shared) {
        std::vector<bool> taken(end - begin, false);
        for (std::size_t i = begin; i < end; ++i) {
            if (taken[i - begin]) continue;
            const auto key = entries_[items_[i].index].key;
            std::vector<Entry*> holders;
            for (std::size_t j = i; j < end; ++j) {
                Entry& other = entries_[items_[j].index];
                if (!taken[j - begin] && other.key == key) {
                    taken[j - begin] = true;
                    holders.push_back(&other);
                }
            }
            if (holders.size() > 1) {
                Shared entry{holders.front()->hash, decltype(Shared::key)(key), {}};
                for (const Entry* holder : holders)
                    entry.holders.push_back(holder->value);
                shared.push_back(std::move(entry));
            }
            sorted.push_back(std::move(lastWins ? *holders.back() : *holders.front()));
        }
    }

    std::vector<Entry> entries_;
    std::vector<Item> items_;
};

std::optional<std::pair<std::uint64_t, std::string_view>> idKey(const Bubble& bubble) {
    return std::pair{TreeLookups::hashID(bubble.canonicalID()),
                     std::string_view(bubble.canonicalID())};
}
std::optional<std::pair<std::uint64_t, base::Uuid>> uuidKey(const Bubble& bubble) {
    if (!bubble.uuid()) return std::nullopt;
    return std::pair{bubble.uuid()->hash(), *bubble.uuid()};
}
std::optional<std::pair<std::uint64_t, base::Uuid>> sessionKey(const Bubble& bubble) {
    if (!bubble.sessionID()) return std::nullopt;
    return std::pair{bubble.sessionID()->hash(), *bubble.sessionID()};
}

// What tells nodes apart: two Bubbles are the same node when they hold the same fields.
const void* identity(const Bubble& bubble) {
    return &bubble.canonicalID();
}

// The child positions from the roots down to `node`, found by the prefixes of its id
// (the tree's ids nest).
bool locate(const std::vector<Bubble>& level, const Bubble& node,
            std::vector<std::uint32_t>& path) {
    const std::string& id = node.canonicalID();
    for (std::uint32_t i = 0; i < level.size(); ++i) {
        const Bubble& candidate = level[i];
        if (candidate.sameNode(node)) {
            path.push_back(i);
            return true;
        }
        const std::string& prefix = candidate.canonicalID();
        if (id.size() > prefix.size() && id[prefix.size()] == '/' &&
            id.compare(0, prefix.size(), prefix) == 0) {
            path.push_back(i);
            if (locate(candidate.children(), node, path)) return true;
            path.pop_back();
        }
    }
    return false;
}

// Whether the Bubble at `a` comes before the one at `b` in flattened order: an ancestor
// before its descendants, later siblings first.
bool flattenedBefore(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return a.size() < b.size();
}

// Carries the lookups of one tree over to another that shares most nodes with it.
class Derivation {
public:
    Derivation(const TreeLookups& from, const std::vector<Bubble>& after, bool idsNested)
        : ids_(from.byID),
          uuids_(from.byUUID),
          sessions_(from.bySession),
          sharedIDs_(from.sharedIDs),
          sharedUUIDs_(from.sharedUUIDs),
          sharedSessions_(from.sharedSessions),
          after_(after),
          idsNested_(idsNested) {}

    std::optional<TreeLookups> run(const std::vector<Bubble>& before) {
        level(before, after_);
        if (!exact_) return std::nullopt;
        resolve(ids_, sharedIDs_, true);
        resolve(uuids_, sharedUUIDs_, true);
        resolve(sessions_, sharedSessions_, false);
        if (!exact_) return std::nullopt;
        TreeLookups result;
        result.byID = std::move(ids_).finish();
        result.byUUID = std::move(uuids_).finish();
        result.bySession = std::move(sessions_).finish();
        result.sharedIDs = std::move(sharedIDs_);
        result.sharedUUIDs = std::move(sharedUUIDs_);
        result.sharedSessions = std::move(sharedSessions_);
        return result;
    }

private:
    // One level of siblings: nodes both lists hold are skipped with their subtrees; a node
    // replaced by another with the same id is compared below; the rest leave or arrive
    // with their subtrees.
    void level(const std::vector<Bubble>& before, const std::vector<Bubble>& after) {
        if (!exact_) return;
        if (before.size() == after.size()) {
            bool same = true;
            for (std::size_t i = 0; i < before.size() && same; ++i)
                same = before[i].sameNode(after[i]);
            if (same) return;
        }
        std::vector<std::pair<const void*, std::uint32_t>> old;
        old.reserve(before.size());
        for (std::uint32_t i = 0; i < before.size(); ++i)
            old.emplace_back(identity(before[i]), i);
        std::sort(old.begin(), old.end());
        std::vector<bool> kept(before.size(), false);
        std::vector<const Bubble*> arrived;
        for (const Bubble& node : after) {
            const void* key = identity(node);
            auto it = std::lower_bound(old.begin(), old.end(), std::pair(key, std::uint32_t{0}));
            while (it != old.end() && it->first == key && kept[it->second])
                ++it;
            if (it != old.end() && it->first == key) {
                kept[it->second] = true;
            } else {
                arrived.push_back(&node);
            }
        }
        std::vector<const Bubble*> left;
        for (std::uint32_t i = 0; i < before.size(); ++i) {
            if (!kept[i]) left.push_back(&before[i]);
        }
        pair(left, arrived);
    }

    void pair(std::vector<const Bubble*>& left, const std::vector<const Bubble*>& arrived) {
        std::unordered_multimap<std::string_view, std::size_t> byID;
        const bool indexed = left.size() * arrived.size() > 64;
        if (indexed) {
            for (std::size_t i = 0; i < left.size(); ++i)
                byID.emplace(left[i]->canonicalID(), i);
        }
        for (const Bubble* node : arrived) {
            std::optional<std::size_t> match;
            if (indexed) {
                auto [first, last] = byID.equal_range(node->canonicalID());
                for (auto it = first; it != last && !match; ++it) {
                    if (left[it->second] != nullptr) match = it->second;
                }
            } else {
                for (std::size_t i = 0; i < left.size() && !match; ++i) {
                    if (left[i] != nullptr && left[i]->canonicalID() == node->canonicalID()) {
                        match = i;
                    }
                }
            }
            if (match) {
                const Bubble& old = *left[*match];
                left[*match] = nullptr;
                replaceNode(old, *node);
                level(old.children(), node->children());
            } else {
                subtree(*node, true);
            }
        }
        for (const Bubble* node : left) {
            if (node != nullptr) subtree(*node, false);
        }
    }

    void subtree(const Bubble& top, bool arriving) {
        walkFlattened(std::vector<Bubble>{top}, [&](const Bubble& node) {
            if (arriving) {
                addNode(node);
            } else {
                removeNode(node);
            }
        });
    }

    void addNode(const Bubble& node) {
        if (auto key = idKey(node)) add(ids_, sharedIDs_, key->first, key->second, node);
        if (auto key = uuidKey(node)) add(uuids_, sharedUUIDs_, key->first, key->second, node);
        if (auto key = sessionKey(node)) {
            add(sessions_, sharedSessions_, key->first, key->second, node);
        }
    }

    void removeNode(const Bubble& node) {
        if (auto key = idKey(node)) remove(ids_, sharedIDs_, key->first, key->second, node);
        if (auto key = uuidKey(node)) remove(uuids_, sharedUUIDs_, key->first, key->second, node);
        if (auto key = sessionKey(node)) {
            remove(sessions_, sharedSessions_, key->first, key->second, node);
        }
    }

    void replaceNode(const Bubble& old, const Bubble& now) {
        // Ids match here; the other keys usually do.
        replaceKey(ids_, sharedIDs_, idKey(old), idKey(now), old, now);
        replaceKey(uuids_, sharedUUIDs_, uuidKey(old), uuidKey(now), old, now);
        replaceKey(sessions_, sharedSessions_, sessionKey(old), sessionKey(now), old, now);
    }

    template <class Editor, class Shared, class Key>
    void replaceKey(Editor& map, std::vector<Shared>& shared, const Key& oldKey, const Key& newKey,
                    const Bubble& old, const Bubble& now) {
        if (oldKey && newKey && oldKey->first == newKey->first &&
            oldKey->second == newKey->second) {
            if (Shared* entry = findShared(shared, oldKey->first, oldKey->second)) {
                auto it = findHolder(*entry, old);
                if (it == entry->holders.end()) {
                    exact_ = false;
                    return;
                }
                *it = now;
                return;
            }
            const Bubble* current = map.find(oldKey->first, oldKey->second);
            if (current == nullptr || !current->sameNode(old)) {
                exact_ = false;
                return;
            }
            map.set(newKey->first, mapKey(now, newKey->second), now);
            return;
        }
        if (oldKey) remove(map, shared, oldKey->first, oldKey->second, old);
        if (newKey) add(map, shared, newKey->first, newKey->second, now);
    }

    template <class Shared, class Key>
    static Shared* findShared(std::vector<Shared>& shared, std::uint64_t hash, const Key& key) {
        for (Shared& entry : shared) {
            if (entry.hash == hash && entry.key == key) return &entry;
        }
        return nullptr;
    }

    template <class Shared>
    static auto findHolder(Shared& entry, const Bubble& node) {
        return std::find_if(entry.holders.begin(), entry.holders.end(),
                            [&](const Bubble& holder) { return holder.sameNode(node); });
    }

    template <class Editor, class Shared, class Key>
    void add(Editor& map, std::vector<Shared>& shared, std::uint64_t hash, const Key& key,
             const Bubble& node) {
        if (Shared* entry = findShared(shared, hash, key)) {
            entry->holders.push_back(node);
            noteHolders(1);
            return;
        }
        if (const Bubble* current = map.find(hash, key)) {
            shared.push_back(Shared{hash, decltype(Shared::key)(key), {*current, node}});
            noteHolders(2);
            return;
        }
        map.set(hash, mapKey(node, key), node);
    }

    template <class Editor, class Shared, class Key>
    void remove(Editor& map, std::vector<Shared>& shared, std::uint64_t hash, const Key& key,
                const Bubble& node) {
        if (Shared* entry = findShared(shared, hash, key)) {
            auto it = findHolder(*entry, node);
            if (it == entry->holders.end()) {
                exact_ = false;
                return;
            }
            entry->holders.erase(it);
            if (entry->holders.size() == 1) {
                Bubble last = entry->holders.front();
                shared.erase(shared.begin() + (entry - shared.data()));
                map.set(hash, mapKey(last, key), last);
            }
            return;
        }
        const Bubble* current = map.find(hash, key);
        if (current == nullptr || !current->sameNode(node)) {
            exact_ = false;
            return;
        }
        map.erase(hash, key);
    }

    void noteHolders(std::size_t count) {
        sharedHolders_ += count;
        if (sharedHolders_ > kMaxSharedHolders) exact_ = false;
    }

    // Which holder of a repeated key wins depends on where the holders stand in the new
    // tree, also when only their order changed.
    template <class Editor, class Shared>
    void resolve(Editor& map, std::vector<Shared>& shared, bool lastWins) {
        if (shared.empty() || !exact_) return;
        if (!idsNested_) {
            exact_ = false;
            return;
        }
        std::vector<std::uint32_t> best;
        std::vector<std::uint32_t> path;
        for (Shared& entry : shared) {
            const Bubble* winner = nullptr;
            for (const Bubble& holder : entry.holders) {
                path.clear();
                if (!locate(after_, holder, path)) {
                    exact_ = false;
                    return;
                }
                if (winner == nullptr ||
                    (lastWins ? flattenedBefore(best, path) : flattenedBefore(path, best))) {
                    winner = &holder;
                    best = path;
                }
            }
            map.set(entry.hash, mapKey(*winner, entry.key), *winner);
        }
    }

    BubbleIDMap::Editor ids_;
    BubbleUuidMap::Editor uuids_;
    BubbleUuidMap::Editor sessions_;
    std::vector<SharedKey<std::string>> sharedIDs_;
    std::vector<SharedKey<base::Uuid>> sharedUUIDs_;
    std::vector<SharedKey<base::Uuid>> sharedSessions_;
    const std::vector<Bubble>& after_;
    bool idsNested_;
    bool exact_ = true;
    std::size_t sharedHolders_ = 0;
};

}  // namespace

TreeLookups TreeLookups::build(const std::vector<Bubble>& roots) {
    std::size_t count = 0;
    for (const Bubble& root : roots)
        count += root.subtreeCount();
    MapBuilder<BubbleIDMap> ids;
    MapBuilder<BubbleUuidMap> uuids;
    MapBuilder<BubbleUuidMap> sessions;
    ids.reserve(count);
    uuids.reserve(count);
    walkFlattened(roots, [&](const Bubble& bubble) {
        const std::string& id = bubble.canonicalID();
        ids.add(hashID(id), id, bubble);
        if (const auto& uuid = bubble.uuid()) uuids.add(uuid->hash(), *uuid, bubble);
        if (const auto& session = bubble.sessionID()) {
            sessions.add(session->hash(), *session, bubble);
        }
    });
    TreeLookups lookups;
    lookups.byID = ids.finish(true, lookups.sharedIDs);
    lookups.byUUID = uuids.finish(true, lookups.sharedUUIDs);
    lookups.bySession = sessions.finish(false, lookups.sharedSessions);
    return lookups;
}

std::optional<TreeLookups> TreeLookups::derive(const TreeLookups& from,
                                               const std::vector<Bubble>& before,
                                               const std::vector<Bubble>& after, bool idsNested) {
    std::size_t holders = 0;
    for (const auto& entry : from.sharedIDs)
        holders += entry.holders.size();
    for (const auto& entry : from.sharedUUIDs)
        holders += entry.holders.size();
    for (const auto& entry : from.sharedSessions)
        holders += entry.holders.size();
    if (holders > kMaxSharedHolders) return std::nullopt;
    return Derivation(from, after, idsNested).run(before);
}

}  // namespace detail

namespace {

// A chain of trees derived from one another without lookups keeps each one's nodes; past
// this length the next tree builds its own.
constexpr std::size_t kMaxPendingDerivations = 8;

}  // namespace

void LibraryTree::Index::deriveFrom(const std::shared_ptr<Index>& from) {
    std::lock_guard lock(from->mutex);
    if (from->ready.load(std::memory_order_acquire)) {
        base = from;
        pending = 1;
    } else if (from->base && from->pending < kMaxPendingDerivations) {
        base = from;
        pending = from->pending + 1;
    }
}

const detail::TreeLookups& LibraryTree::Index::lookups() {
    if (ready.load(std::memory_order_acquire)) return maps;
    std::lock_guard lock(mutex);
    if (ready.load(std::memory_order_relaxed)) return maps;
    // The nearest built index along the chain; an older tree's lock is taken only while
    // holding a newer one's, so chains never wait on each other in a circle.
    std::shared_ptr<Index> from = std::move(base);
    while (from) {
        std::shared_ptr<Index> next;
        {
            std::lock_guard fromLock(from->mutex);
            if (from->ready.load(std::memory_order_acquire)) break;
            next = from->base;
        }
        from = std::move(next);
    }
    std::optional<detail::TreeLookups> derived;
    if (from) derived = detail::TreeLookups::derive(from->maps, *from->roots, *roots, idsNested);
    maps = derived ? std::move(*derived) : detail::TreeLookups::build(*roots);
    pending = 0;
    ready.store(true, std::memory_order_release);
    return maps;
}

const std::vector<Bubble>& LibraryTree::allBubbles() const {
    Index& index = *index_;
    std::call_once(index.flattenedOnce, [&] {
        index.flattened.reserve(count_);
        detail::walkFlattened(*roots_,
                              [&](const Bubble& bubble) { index.flattened.push_back(bubble); });
    });
    return index.flattened;
}

}  // namespace velto::core
