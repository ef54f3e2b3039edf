#include "VeltoCore/Editor/LibraryEditor.hpp"

#include <unordered_set>

namespace velto::core {

std::optional<std::string> LibraryEditor::mergeUnavailableReason(
    const std::vector<Bubble>& bubbles) {
    std::unordered_set<BubbleID> ids;
    for (const Bubble& bubble : bubbles) {
        ids.insert(bubble.id());
        if (ids.size() >= 2) return std::nullopt;
    }
    return "至少选择两个 Bubble 才能合并";
}

}  // namespace velto::core
