#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCoreTests/Model/ModelTestSupport.hpp"

namespace velto::core {
namespace {

using modeltest::bubbleAt;

// The lookups of a fresh tree are built by whichever reader comes first; every reader
// must see them complete.
TEST(LibraryTreeConcurrency, ReadersOfAFreshTreeShareOneBuildOfTheLookups) {
    std::vector<Bubble> roots;
    for (int r = 0; r < 50; ++r) {
        std::vector<Bubble> kids;
        for (int k = 0; k < 20; ++k) {
            kids.push_back(bubbleAt("r" + std::to_string(r) + "/k" + std::to_string(k)));
        }
        roots.push_back(bubbleAt("r" + std::to_string(r), kids));
    }
    for (int round = 0; round < 20; ++round) {
        LibraryTree tree(modeltest::kLibraryRoot, roots, {}, {});
        std::atomic<int> found{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 6; ++t) {
            readers.emplace_back([&, t] {
                std::string id = "r" + std::to_string(t * 7) + "/k" + std::to_string(t);
                if (tree.bubble(BubbleID(id))) ++found;
                if (tree.allBubbles().size() == 1050) ++found;
                LibraryTree copy = tree;
                if (copy.parent(BubbleID(id))) ++found;
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(found.load(), 18);
    }
}

}  // namespace
}  // namespace velto::core
