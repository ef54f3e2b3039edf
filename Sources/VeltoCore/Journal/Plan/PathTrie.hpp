#pragma once

// Values kept by absolute path text, one node per path component.
//
// A question about a path and all its ancestors is one pass over the path's components, so
// it costs the length of the path, not the length times the depth as looking every ancestor
// up by its whole text would. Texts are "/"-separated and absolute; empty components are
// skipped, so callers give standardised texts. One owner, no locks.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::core {

template <class Value>
class PathTrie {
public:
    PathTrie() : nodes_(1) {}

    // The value of `path`, made (default-constructed) with its missing ancestors. The
    // reference stays valid until the next node is made.
    Value& operator[](std::string_view path) {
        std::uint32_t node = 0;
        forEachComponent(path, [&](std::string_view component, std::size_t) {
            auto& children = nodes_[node].children;
            auto found = children.find(component);
            if (found != children.end()) {
                node = found->second;
            } else {
                auto next = static_cast<std::uint32_t>(nodes_.size());
                children.emplace(std::string(component), next);
                nodes_.emplace_back();
                node = next;
            }
            return true;
        });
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
            const auto& children = nodes_[node].children;
            auto found = children.find(component);
            if (found == children.end()) return false;
            node = found->second;
            return visit(end, nodes_[node].value);
        });
    }

    bool empty() const { return nodes_.size() == 1; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    struct Node {
        Value value{};
        std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> children;
    };

    // Where the last component of `path` ends (1 for "/").
    static std::size_t endOf(std::string_view path) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        return path.empty() ? 1 : path.size();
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

    std::vector<Node> nodes_;
};

}  // namespace velto::core
