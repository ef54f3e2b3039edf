#pragma once

// Values kept by absolute path text, one node per path component.
//
// A question about a path and all its ancestors is one pass over the path's components, so
// it costs the length of the path, not the length times the depth as looking every ancestor
// up by its whole text would. Texts are "/"-separated and absolute; empty components are
// skipped, so callers give standardised texts. One owner, no locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::core {

template <class Value>
class PathTrie {
public:
    PathTrie() : nodes_(1) {}

    // The value of `path`, made (default-constructed) with its missing ancestors. The
    // reference stays valid until the next node is made.
    Value& operator[](std::string_view path) {
        // Paths tend to come folder by folder: the folder of the last path asked answers for
        // itself and its items without walking from the top.
        std::uint32_t node = 0;
        std::string_view rest = path;
        if (!lastFolder_.empty() && path.starts_with(lastFolder_)) {
            rest = path.substr(lastFolder_.size());
            if (rest.empty()) return nodes_[lastFolderNode_].value;
            if (rest.front() == '/' && rest.find('/', 1) == std::string_view::npos) {
                node = lastFolderNode_;
            } else {
                rest = path;
            }
        }
        const std::size_t offset = path.size() - rest.size();
        std::uint32_t parent = node;
        std::size_t parentEnd = 0;
        forEachComponent(rest, [&](std::string_view component, std::size_t end) {
            // The folder's text ends before the separator in front of the component.
            const std::size_t start = offset + end - component.size();
            parent = node;
            parentEnd = start > 0 ? start - 1 : 0;
            node = child(node, component);
            return true;
        });
        if (node != parent) {
            lastFolder_.assign(path.substr(0, parentEnd));
            lastFolderNode_ = parent;
        }
        return nodes_[node].value;
    }

    // The value of `path`, or nothing when it has no node.
    const Value* find(std::string_view path) const {
        const Value* found = nullptr;
        walk(path, [&](std::size_t length, const Value& value) {
            if (length == endOf(path)) found = &value;
            return true;
        });
        return found;
    }

    // Calls `visit(length, value)` for "/" (length 1) and for each ancestor of `path` that
    // has a node, outermost first, ending with `path` itself; `length` is where that prefix
    // of `path` ends. Stops at the first component without a node, or when `visit` returns
    // false.
    template <class F>
    void walk(std::string_view path, F&& visit) const {
        std::uint32_t node = 0;
        if (!visit(std::size_t{1}, nodes_[0].value)) return;
        forEachComponent(path, [&](std::string_view component, std::size_t end) {
            node = find(node, component, std::hash<std::string_view>{}(component));
            if (node == kNone) return false;
            return visit(end, nodes_[node].value);
        });
    }

    bool empty() const { return nodes_.size() == 1; }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Node {
        Value value{};
        // Its name below its parent, and that name's hash.
        std::string name;
        std::size_t hash = 0;
        std::uint32_t parent = kNone;
    };

    // Where the last component of `path` ends (1 for "/").
    static std::size_t endOf(std::string_view path) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        return path.empty() ? 1 : path.size();
    }

    // Where the child `hash` of `parent` is looked for first.
    std::size_t slotOf(std::uint32_t parent, std::size_t hash) const {
        return (hash ^ (std::size_t{parent} * 0x9e3779b97f4a7c15ULL)) & (slots_.size() - 1);
    }

    // The child `component` (whose hash is `hash`) of `parent`, or kNone.
    std::uint32_t find(std::uint32_t parent, std::string_view component, std::size_t hash) const {
        if (slots_.empty()) return kNone;
        for (std::size_t slot = slotOf(parent, hash);; slot = (slot + 1) & (slots_.size() - 1)) {
            const std::uint32_t node = slots_[slot];
            if (node == kNone) return kNone;
            const Node& candidate = nodes_[node];
            if (candidate.hash == hash && candidate.parent == parent &&
                candidate.name == component) {
                return node;
            }
        }
    }

    // The child `component` of `node`, made when missing.
    std::uint32_t child(std::uint32_t node, std::string_view component) {
        const std::size_t hash = std::hash<std::string_view>{}(component);
        if (std::uint32_t found = find(node, component, hash); found != kNone) return found;
        // At most half full, so that a look-up meets an empty slot soon.
        if (2 * nodes_.size() >= slots_.size()) grow();
        auto next = static_cast<std::uint32_t>(nodes_.size());
        Node& made = nodes_.emplace_back();
        made.name.assign(component);
        made.hash = hash;
        made.parent = node;
        place(next);
        return next;
    }

    void place(std::uint32_t node) {
        std::size_t slot = slotOf(nodes_[node].parent, nodes_[node].hash);
        while (slots_[slot] != kNone)
            slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = node;
    }

    void grow() {
        slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), kNone);
        for (std::uint32_t node = 1; node < nodes_.size(); ++node)
            place(node);
    }

    template <class F>
    static void forEachComponent(std::string_view path, F&& body) {
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) slash = path.size();
            if (slash > start && !body(path.substr(start, slash - start), slash)) return;
            start = slash + 1;
        }
    }

    // Nodes stay where they are made: a growing trie never moves the ones it holds.
    std::deque<Node> nodes_;
    // Every node but the root, by parent and name: open addressing, linear probing, a
    // power of two long.
    std::vector<std::uint32_t> slots_;
    // The text, as asked, of the folder of the last path asked, and its node.
    std::string lastFolder_;
    std::uint32_t lastFolderNode_ = 0;
};

}  // namespace velto::core
