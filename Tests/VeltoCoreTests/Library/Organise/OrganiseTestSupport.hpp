#pragma once

// Small library trees for the organise suggestion tests, written as nested folder names.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/JSONValue.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core::organisetest {

inline const std::filesystem::path kRoot = "/library";

struct Node {
    std::string folder;
    std::vector<Node> children = {};
    std::optional<std::string> uuid = std::nullopt;
    BubbleMeta meta = {};
    bool skill = false;
    bool script = false;
    // The shown name when it differs from the folder name.
    std::optional<std::string> name = std::nullopt;
};

inline BubbleMeta historyMeta() {
    BubbleMeta meta;
    meta.extra.emplace("builtin", JSONValue::string("history"));
    return meta;
}

inline BubbleMeta hiddenMeta() {
    BubbleMeta meta;
    meta.hidden = true;
    return meta;
}

inline BubbleMeta kindMeta() {
    BubbleMeta meta;
    meta.kind = "board";
    return meta;
}

inline Bubble build(const Node& node, const std::optional<BubbleID>& parent, int depth,
                    bool hiddenAbove) {
    const std::string id = parent ? parent->rawValue() + "/" + node.folder : node.folder;
    const std::filesystem::path url = kRoot / id;
    const bool hidden = hiddenAbove || node.meta.hidden;
    std::vector<Bubble> children;
    for (const Node& child : node.children)
        children.push_back(build(child, BubbleID(id), depth + 1, hidden));
    std::optional<base::Uuid> uuid;
    if (node.uuid) uuid = base::Uuid::parse(*node.uuid);
    return Bubble(BubbleID(id), node.name.value_or(node.folder), node.folder, url,
                  BubbleFormat::bubble, node.meta,
                  node.skill ? std::optional(url / "_说明.md") : std::nullopt,
                  node.script ? std::optional(url / "run.sh") : std::nullopt, depth, parent,
                  std::move(children), hidden, uuid);
}

inline LibraryTree tree(const std::vector<Node>& roots) {
    std::vector<Bubble> built;
    for (const Node& root : roots)
        built.push_back(build(root, std::nullopt, 0, false));
    return LibraryTree(kRoot, std::move(built),
                       LibraryTree::Date(std::chrono::seconds(1'700'000'000)), {});
}

inline std::vector<std::string> rawIDs(const std::vector<BubbleID>& ids) {
    std::vector<std::string> raw;
    for (const BubbleID& id : ids)
        raw.push_back(id.rawValue());
    return raw;
}

}  // namespace velto::core::organisetest
