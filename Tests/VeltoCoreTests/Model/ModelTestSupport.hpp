#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core::modeltest {

inline const std::filesystem::path kLibraryRoot = "/library";

// A Bubble at `id` below kLibraryRoot, with depth and parent taken from the id.
inline Bubble bubbleAt(const std::string& id, std::vector<Bubble> children = {},
                       BubbleMeta meta = {}, BubbleFormat format = BubbleFormat::bubble,
                       bool effectiveHidden = false,
                       std::optional<std::string> parent = std::nullopt) {
    std::size_t slash = id.rfind('/');
    std::string folder = slash == std::string::npos ? id : id.substr(slash + 1);
    std::optional<BubbleID> parentID;
    if (parent) {
        parentID = BubbleID(*parent);
    } else if (slash != std::string::npos) {
        parentID = BubbleID(id.substr(0, slash));
    }
    int depth = 0;
    if (parentID) {
        for (char c : parentID->rawValue())
            depth += c == '/';
        depth += 1;
    }
    return Bubble(BubbleID(id), folder, folder, kLibraryRoot / id, format, std::move(meta),
                  std::nullopt, std::nullopt, depth, parentID, std::move(children),
                  effectiveHidden);
}

}  // namespace velto::core::modeltest
