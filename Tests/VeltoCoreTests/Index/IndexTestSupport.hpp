#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core::indextest {

// A Bubble at `id` below `root`, with depth and parent taken from the id.
struct BubbleSpec {
    std::string id;
    std::vector<Bubble> children = {};
    std::optional<base::Uuid> uuid = std::nullopt;
    BubbleMeta meta = {};
    std::optional<std::string> name = std::nullopt;
    BubbleFormat format = BubbleFormat::bubble;
    bool hidden = false;
    std::optional<std::string> parent = std::nullopt;
};

inline Bubble bubbleAt(const std::filesystem::path& root, BubbleSpec spec) {
    const std::string& id = spec.id;
    std::size_t slash = id.rfind('/');
    std::string folder = slash == std::string::npos ? id : id.substr(slash + 1);
    std::optional<BubbleID> parentID;
    if (spec.parent) {
        parentID = BubbleID(*spec.parent);
    } else if (slash != std::string::npos) {
        parentID = BubbleID(id.substr(0, slash));
    }
    int depth = 0;
    if (parentID) {
        for (char c : parentID->rawValue())
            depth += c == '/';
        depth += 1;
    }
    return Bubble(BubbleID(id), spec.name.value_or(folder), folder, root / id, spec.format,
                  std::move(spec.meta), std::nullopt, std::nullopt, depth, parentID,
                  std::move(spec.children), spec.hidden, spec.uuid);
}

inline LibraryTree treeOf(const std::filesystem::path& root, std::vector<Bubble> roots) {
    return LibraryTree(root, std::move(roots), LibraryTree::Date(std::chrono::seconds(1)), {});
}

}  // namespace velto::core::indextest
