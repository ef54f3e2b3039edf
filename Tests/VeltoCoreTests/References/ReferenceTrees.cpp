#include "VeltoCoreTests/References/ReferenceTrees.hpp"

#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCoreTests/Index/IndexTestSupport.hpp"

namespace velto::core::referencetest {

void reconcile(PathReferenceIndex& index, const std::filesystem::path& library,
               const std::vector<std::pair<std::string, base::Uuid>>& bubbles) {
    std::vector<Bubble> roots;
    for (const auto& [name, uuid] : bubbles)
        roots.push_back(indextest::bubbleAt(library, {.id = name, .uuid = uuid}));
    index.reconcile(indextest::treeOf(library, std::move(roots)));
}

}  // namespace velto::core::referencetest
