#include "VeltoCoreTests/References/ReferenceTrees.hpp"

#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"
#include "VeltoCoreTests/References/ReferenceLibrary.hpp"

namespace velto::core::referencetest {

void reconcile(PathReferenceIndex& index, const std::filesystem::path& library,
               const std::vector<std::pair<std::string, base::Uuid>>& bubbles) {
    std::vector<Bubble> roots;
    for (const auto& [name, uuid] : bubbles)
        roots.push_back(indextest::bubbleAt(library, {.id = name, .uuid = uuid}));
    index.reconcile(indextest::treeOf(library, std::move(roots)));
}

namespace {

LibraryTree movedTree(const std::filesystem::path& library, const std::string& moved,
                      const std::optional<std::string>& third) {
    std::vector<Bubble> roots{indextest::bubbleAt(library, {.id = "A", .uuid = kA}),
                              indextest::bubbleAt(library, {.id = moved, .uuid = kB})};
    if (third) roots.push_back(indextest::bubbleAt(library, {.id = *third, .uuid = kC}));
    return indextest::treeOf(library, std::move(roots));
}

}  // namespace

void reconcileAt(PathReferenceIndex& index, const std::filesystem::path& library,
                 const std::string& moved, const std::optional<std::string>& third) {
    index.reconcile(movedTree(library, moved, third));
}

void targetsAt(PathReferenceIndex& index, const std::filesystem::path& library,
               const std::string& moved, const std::optional<std::string>& third) {
    index.updateTargets(movedTree(library, moved, third));
}

void updateAt(PathReferenceIndex& index, const std::filesystem::path& library,
              const std::string& moved, const std::vector<std::filesystem::path>& changed) {
    std::vector<LibraryFileEvent> events;
    for (const std::filesystem::path& url : changed)
        events.emplace_back(url, false, false, false);
    index.update(events, movedTree(library, moved, std::nullopt));
}

}  // namespace velto::core::referencetest
