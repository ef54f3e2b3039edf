#pragma once

// Internal to the library tree: its lookup maps.
//
// The maps are persistent (hash-array-mapped tries whose nodes are shared immutable values),
// so the tree that `replacing` derives takes over the maps of the tree it came from and
// changes only the entries of the Bubbles that changed: a handful of trie nodes per
// Bubble instead of a pass over the whole library.

#include <atomic>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core::detail {

// A hash map whose copies share structure: a copy costs one reference count, and an edit
// copies only the nodes on the path to the changed entry. Entries are never changed in
// place once a map is published, so any number of threads may read one map.
//
// Hashes are given by the caller (64 bits, consumed 5 bits per level from the low end);
// keys with equal hashes share a collision node below the last level.
template <class Key, class Value, class Equal = std::equal_to<Key>>
class PersistentHashMap {
public:
    struct Entry {
        std::uint64_t hash;
        Key key;
        Value value;
    };

private:
    static constexpr unsigned kBits = 5;
    static constexpr std::uint64_t kMask = 31;
    // 12 levels of 5 bits, then one of the last 4.
    static constexpr unsigned kLastShift = 60;

    struct Node;

    // An intrusive reference: nodes are many and small.
    class NodeRef {
    public:
        NodeRef() = default;
        explicit NodeRef(Node* node) : node_(node) {}
        NodeRef(const NodeRef& other) : node_(other.node_) {
            if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
        }
        NodeRef(NodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
        NodeRef& operator=(NodeRef other) noexcept {
            std::swap(node_, other.node_);
            return *this;
        }
        ~NodeRef() {
            if (node_ != nullptr && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                Node::destroy(node_);
            }
        }
        Node* get() const { return node_; }
        Node* operator->() const { return node_; }
        explicit operator bool() const { return node_ != nullptr; }

    private:
        Node* node_ = nullptr;
    };

    // A node and its entries and children in one allocation.
    struct Node {
        std::atomic<std::uint32_t> refs{1};
        std::uint32_t datamap = 0;  // slots holding an entry
        std::uint32_t nodemap = 0;  // slots holding a child
        std::uint32_t entryCount = 0;
        std::uint32_t childCount = 0;
        std::uint32_t entryCapacity = 0;
        std::uint32_t childCapacity = 0;
        // The editor that made this node and may still change it; 0 for none.
        std::uint64_t edit = 0;

        static constexpr std::size_t kEntriesAt =
            (sizeof(Node) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
        static std::size_t childrenAt(std::uint32_t entryCapacity) {
            const std::size_t end = kEntriesAt + entryCapacity * sizeof(Entry);
            return (end + alignof(NodeRef) - 1) / alignof(NodeRef) * alignof(NodeRef);
        }

        // In slot order; below the last level, every entry of one full hash.
        Entry* entries() {
            return std::launder(
                reinterpret_cast<Entry*>(reinterpret_cast<std::byte*>(this) + kEntriesAt));
        }
        const Entry* entries() const { return const_cast<Node*>(this)->entries(); }
        NodeRef* children() {
            return std::launder(reinterpret_cast<NodeRef*>(reinterpret_cast<std::byte*>(this) +
                                                           childrenAt(entryCapacity)));
        }
        const NodeRef* children() const { return const_cast<Node*>(this)->children(); }

        static Node* make(std::uint32_t entryCapacity, std::uint32_t childCapacity,
                          std::uint64_t edit) {
            void* memory =
                ::operator new(childrenAt(entryCapacity) + childCapacity * sizeof(NodeRef));
            Node* node = ::new (memory) Node;
            node->entryCapacity = entryCapacity;
            node->childCapacity = childCapacity;
            node->edit = edit;
            return node;
        }
        // A copy for `edit` with room for `extra` more entries and children; moves the
        // contents out of `source` when `steal`.
        static Node* copy(Node& source, std::uint64_t edit, std::uint32_t extraEntries,
                          std::uint32_t extraChildren, bool steal) {
            Node* node =
                make(source.entryCount + extraEntries, source.childCount + extraChildren, edit);
            node->datamap = source.datamap;
            node->nodemap = source.nodemap;
            Entry* from = source.entries();
            Entry* to = node->entries();
            for (std::uint32_t i = 0; i < source.entryCount; ++i) {
                if (steal) {
                    ::new (to + i) Entry(std::move(from[i]));
                } else {
                    ::new (to + i) Entry(from[i]);
                }
            }
            node->entryCount = source.entryCount;
            NodeRef* kids = source.children();
            NodeRef* into = node->children();
            for (std::uint32_t i = 0; i < source.childCount; ++i) {
                if (steal) {
                    ::new (into + i) NodeRef(std::move(kids[i]));
                } else {
                    ::new (into + i) NodeRef(kids[i]);
                }
            }
            node->childCount = source.childCount;
            return node;
        }
        static void destroy(Node* node) {
            std::destroy_n(node->entries(), node->entryCount);
            std::destroy_n(node->children(), node->childCount);
            node->~Node();
            ::operator delete(node);
        }
    };

    template <class T>
    static void insertAt(T* items, std::uint32_t& count, std::size_t at, T&& value) {
        if (at == count) {
            ::new (items + count) T(std::move(value));
        } else {
            ::new (items + count) T(std::move(items[count - 1]));
            for (std::size_t i = count - 1; i > at; --i)
                items[i] = std::move(items[i - 1]);
            items[at] = std::move(value);
        }
        ++count;
    }
    template <class T>
    static T removeAt(T* items, std::uint32_t& count, std::size_t at) {
        T taken = std::move(items[at]);
        for (std::size_t i = at; i + 1 < count; ++i)
            items[i] = std::move(items[i + 1]);
        items[count - 1].~T();
        --count;
        return taken;
    }

    static std::uint64_t nextEdit() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    static std::uint32_t bitFor(std::uint64_t hash, unsigned shift) {
        return std::uint32_t{1} << ((hash >> shift) & kMask);
    }
    static std::size_t indexOf(std::uint32_t map, std::uint32_t bit) {
        return static_cast<std::size_t>(std::popcount(map & (bit - 1)));
    }

    static const Value* findIn(const NodeRef& root, std::uint64_t hash, const Key& key) {
        const Node* node = root.get();
        if (node == nullptr) return nullptr;
        for (unsigned shift = 0;; shift += kBits) {
            if (shift >= 64) {
                const Entry* entries = node->entries();
                for (std::uint32_t i = 0; i < node->entryCount; ++i) {
                    if (entries[i].hash == hash && Equal{}(entries[i].key, key)) {
                        return &entries[i].value;
                    }
                }
                return nullptr;
            }
            const std::uint32_t bit = bitFor(hash, shift);
            if ((node->datamap & bit) != 0) {
                const Entry& entry = node->entries()[indexOf(node->datamap, bit)];
                return entry.hash == hash && Equal{}(entry.key, key) ? &entry.value : nullptr;
            }
            if ((node->nodemap & bit) == 0) return nullptr;
            node = node->children()[indexOf(node->nodemap, bit)].get();
        }
    }

    template <class Visit>
    static void visitNode(const Node& node, Visit& visit) {
        for (std::uint32_t i = 0; i < node.entryCount; ++i)
            visit(node.entries()[i]);
        for (std::uint32_t i = 0; i < node.childCount; ++i)
            visitNode(*node.children()[i].get(), visit);
    }

    static Entry* runEnd(Entry* run, Entry* end, unsigned shift) {
        const std::uint64_t slot = (run->hash >> shift) & kMask;
        Entry* next = run + 1;
        while (next != end && ((next->hash >> shift) & kMask) == slot)
            ++next;
        return next;
    }

    static NodeRef build(Entry* begin, Entry* end, unsigned shift) {
        if (shift >= 64) {
            const auto count = static_cast<std::uint32_t>(end - begin);
            NodeRef ref(Node::make(count, 0, 0));
            Node* node = ref.get();
            for (Entry* entry = begin; entry != end; ++entry)
                insertAt(node->entries(), node->entryCount, node->entryCount, std::move(*entry));
            return ref;
        }
        std::uint32_t singles = 0;
        std::uint32_t groups = 0;
        for (Entry* run = begin; run != end;) {
            Entry* next = runEnd(run, end, shift);
            ++(next - run == 1 ? singles : groups);
            run = next;
        }
        NodeRef ref(Node::make(singles, groups, 0));
        Node* node = ref.get();
        for (Entry* run = begin; run != end;) {
            Entry* next = runEnd(run, end, shift);
            const std::uint32_t bit = bitFor(run->hash, shift);
            if (next - run == 1) {
                insertAt(node->entries(), node->entryCount, node->entryCount, std::move(*run));
                node->datamap |= bit;
            } else {
                insertAt(node->children(), node->childCount, node->childCount,
                         build(run, next, shift + kBits));
                node->nodemap |= bit;
            }
            run = next;
        }
        return ref;
    }

public:
    PersistentHashMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const Value* find(std::uint64_t hash, const Key& key) const { return findIn(root_, hash, key); }

    // Calls visit(entry) for every entry, in no particular order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        if (root_) visitNode(*root_.get(), visit);
    }

    // The position of an entry in the order `fromSorted` wants: the 5-bit groups of the
    // hash from the lowest, so the entries of one trie node are contiguous.
    static std::uint64_t pathOrder(std::uint64_t hash) {
        std::uint64_t order = 0;
        for (unsigned shift = 0; shift < kLastShift; shift += kBits)
            order = (order << kBits) | ((hash >> shift) & kMask);
        return (order << (64 - kLastShift)) | (hash >> kLastShift);
    }

    // A map of `entries`, which are sorted by `pathOrder` of their hashes and have unique
    // keys. Each node is made once, at its final size.
    static PersistentHashMap fromSorted(std::vector<Entry>&& entries) {
        PersistentHashMap map;
        map.size_ = entries.size();
        if (!entries.empty()) {
            map.root_ = build(entries.data(), entries.data() + entries.size(), 0);
        }
        return map;
    }

    // A batch of edits on a copy of a map. Nodes the editor has made itself are changed
    // in place; shared ones are copied once, on first change.
    class Editor {
    public:
        explicit Editor(const PersistentHashMap& from)
            : root_(from.root_), size_(from.size_), edit_(nextEdit()) {}
        // Two editors with one token would change each other's nodes.
        Editor(const Editor&) = delete;
        Editor& operator=(const Editor&) = delete;

        const Value* find(std::uint64_t hash, const Key& key) const {
            return findIn(root_, hash, key);
        }
        // Inserts or replaces (key and value both: a key may view into its value).
        void set(std::uint64_t hash, Key key, Value value) {
            if (setIn(root_, 0, Entry{hash, std::move(key), std::move(value)})) ++size_;
        }
        bool erase(std::uint64_t hash, const Key& key) {
            // Looked up first, so a miss copies nothing.
            if (findIn(root_, hash, key) == nullptr) return false;
            eraseIn(root_, 0, hash, key);
            --size_;
            return true;
        }
        PersistentHashMap finish() && {
            PersistentHashMap map;
            map.root_ = std::move(root_);
            map.size_ = size_;
            return map;
        }

    private:
        // The node in `slot`, made this editor's own, with room for `entries` more
        // entries and `children` more children.
        Node* editable(NodeRef& slot, std::uint32_t entries = 0, std::uint32_t children = 0) {
            if (!slot) {
                slot = NodeRef(Node::make(std::max(entries, 1u), children, edit_));
                return slot.get();
            }
            Node* node = slot.get();
            const bool own = node->edit == edit_;
            const bool fits = node->entryCount + entries <= node->entryCapacity &&
                              node->childCount + children <= node->childCapacity;
            if (own && fits) return node;
            // A copy leaves room for a few more changes, so a batch does not copy again.
            slot = NodeRef(Node::copy(*node, edit_, std::max(entries, own ? node->entryCount : 1u),
                                      std::max(children, own ? node->childCount : 1u), own));
            return slot.get();
        }

        bool setIn(NodeRef& slot, unsigned shift, Entry&& entry) {
            if (shift >= 64) {
                Node* node = editable(slot, 1);
                Entry* entries = node->entries();
                for (std::uint32_t i = 0; i < node->entryCount; ++i) {
                    if (entries[i].hash == entry.hash && Equal{}(entries[i].key, entry.key)) {
                        entries[i] = std::move(entry);
                        return false;
                    }
                }
                insertAt(entries, node->entryCount, node->entryCount, std::move(entry));
                return true;
            }
            const std::uint32_t bit = bitFor(entry.hash, shift);
            Node* node = slot.get();
            if (node != nullptr && (node->nodemap & bit) != 0) {
                node = editable(slot);
                return setIn(node->children()[indexOf(node->nodemap, bit)], shift + kBits,
                             std::move(entry));
            }
            if (node == nullptr || (node->datamap & bit) == 0) {
                node = editable(slot, 1);
                insertAt(node->entries(), node->entryCount, indexOf(node->datamap, bit),
                         std::move(entry));
                node->datamap |= bit;
                return true;
            }
            node = editable(slot, 0, 1);
            const std::size_t at = indexOf(node->datamap, bit);
            Entry& existing = node->entries()[at];
            if (existing.hash == entry.hash && Equal{}(existing.key, entry.key)) {
                existing = std::move(entry);
                return false;
            }
            // Two entries in one slot: both move one level down.
            NodeRef child;
            setIn(child, shift + kBits, removeAt(node->entries(), node->entryCount, at));
            setIn(child, shift + kBits, std::move(entry));
            node->datamap &= ~bit;
            insertAt(node->children(), node->childCount, indexOf(node->nodemap, bit),
                     std::move(child));
            node->nodemap |= bit;
            return true;
        }

        // The entry is known to be present.
        void eraseIn(NodeRef& slot, unsigned shift, std::uint64_t hash, const Key& key) {
            Node* node = editable(slot, 1);
            if (shift >= 64) {
                for (std::uint32_t i = 0; i < node->entryCount; ++i) {
                    const Entry& entry = node->entries()[i];
                    if (entry.hash == hash && Equal{}(entry.key, key)) {
                        removeAt(node->entries(), node->entryCount, i);
                        return;
                    }
                }
                return;
            }
            const std::uint32_t bit = bitFor(hash, shift);
            if ((node->datamap & bit) != 0) {
                removeAt(node->entries(), node->entryCount, indexOf(node->datamap, bit));
                node->datamap &= ~bit;
                return;
            }
            const std::size_t at = indexOf(node->nodemap, bit);
            NodeRef& child = node->children()[at];
            eraseIn(child, shift + kBits, hash, key);
            // A child left with one entry and nothing below gives the entry back, so the
            // trie stays as shallow as its contents.
            Node* below = child.get();
            if (below->childCount != 0 || below->entryCount > 1) return;
            if (below->entryCount == 1) {
                Entry last = removeAt(below->entries(), below->entryCount, 0);
                insertAt(node->entries(), node->entryCount, indexOf(node->datamap, bit),
                         std::move(last));
                node->datamap |= bit;
            }
            removeAt(node->children(), node->childCount, at);
            node->nodemap &= ~bit;
        }

        NodeRef root_;
        std::size_t size_;
        std::uint64_t edit_;
    };

private:
    NodeRef root_;
    std::size_t size_ = 0;
};

}  // namespace velto::core::detail

namespace velto::core::detail {

using BubbleIDMap = PersistentHashMap<std::string_view, Bubble>;
using BubbleUuidMap = PersistentHashMap<base::Uuid, Bubble>;

// A key that more than one Bubble holds (copied folders can repeat an identity or a
// conversation), with every holder; the map has the one that wins.
template <class Key>
struct SharedKey {
    std::uint64_t hash;
    Key key;
    std::vector<Bubble> holders;
};

// The lookups of one tree. Ids are keyed by their NFC form; the map keys view into the
// Bubbles the maps hold.
struct TreeLookups {
    BubbleIDMap byID;
    BubbleUuidMap byUUID;
    BubbleUuidMap bySession;
    std::vector<SharedKey<std::string>> sharedIDs;
    std::vector<SharedKey<base::Uuid>> sharedUUIDs;
    std::vector<SharedKey<base::Uuid>> sharedSessions;

    // From every Bubble of the tree: a later Bubble in flattened order wins an id or an
    // identity UUID, an earlier one a conversation.
    static TreeLookups build(const std::vector<Bubble>& roots);
    // The lookups of `after` from those of `before`, visiting only the subtrees that the
    // two do not share. Nothing when that cannot be done exactly (build then).
    static std::optional<TreeLookups> derive(const TreeLookups& from,
                                             const std::vector<Bubble>& before,
                                             const std::vector<Bubble>& after, bool idsNested);

    static std::uint64_t hashID(std::string_view canonicalID) {
        return std::hash<std::string_view>{}(canonicalID);
    }
};

// Depth first with an explicit stack: a Bubble precedes its descendants, and siblings
// come from last to first.
template <class Visit>
void walkFlattened(const std::vector<Bubble>& roots, Visit&& visit) {
    std::vector<const Bubble*> stack;
    stack.reserve(roots.size() + 64);
    for (const Bubble& root : roots)
        stack.push_back(&root);
    while (!stack.empty()) {
        const Bubble* bubble = stack.back();
        stack.pop_back();
        visit(*bubble);
        for (const Bubble& child : bubble->children())
            stack.push_back(&child);
    }
}

}  // namespace velto::core::detail

namespace velto::core {

struct LibraryTree::Index {
    Index(std::shared_ptr<const std::vector<Bubble>> roots, bool idsNested)
        : roots(std::move(roots)), idsNested(idsNested) {}

    // Lets this index be derived from `from`'s maps when it is first needed.
    void deriveFrom(const std::shared_ptr<Index>& from);
    // Builds or derives the maps unless some thread already has.
    const detail::TreeLookups& lookups();

    const std::shared_ptr<const std::vector<Bubble>> roots;
    const bool idsNested;

    std::mutex mutex;
    std::atomic<bool> ready{false};
    // Until ready (under `mutex`): the index to derive from, and how many unbuilt
    // indexes lead through it to a built one.
    std::shared_ptr<Index> base;
    std::size_t pending = 0;
    detail::TreeLookups maps;

    std::once_flag flattenedOnce;
    std::vector<Bubble> flattened;
};

}  // namespace velto::core
