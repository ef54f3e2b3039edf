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

// A chain of trees derived from one another, none looked up yet: readers of every tree at
// once each derive from the nearest tree whose lookups are built, or build them.
TEST(LibraryTreeConcurrency, ReadersOfADerivedChainSeeEachTreeComplete) {
    std::vector<Bubble> roots;
    for (int r = 0; r < 20; ++r) {
        std::vector<Bubble> kids;
        for (int k = 0; k < 20; ++k)
            kids.push_back(bubbleAt("r" + std::to_string(r) + "/k" + std::to_string(k)));
        roots.push_back(bubbleAt("r" + std::to_string(r), kids));
    }
    for (int round = 0; round < 10; ++round) {
        std::vector<LibraryTree> chain{LibraryTree(modeltest::kLibraryRoot, roots, {}, {})};
        if (round % 2 == 0) chain.front().bubble(BubbleID("r0"));
        for (int step = 0; step < 6; ++step) {
            Bubble added = bubbleAt("r" + std::to_string(step) + "/new");
            chain.push_back(
                chain.back().replacing({{added.id(), added}}, {}, std::nullopt, std::nullopt));
        }
        std::atomic<int> found{0};
        std::vector<std::thread> readers;
        for (std::size_t t = 0; t < chain.size(); ++t) {
            readers.emplace_back([&, t] {
                // Tree t holds the additions of the steps before it.
                for (std::size_t step = 0; step + 1 < chain.size(); ++step) {
                    bool present =
                        chain[t].bubble(BubbleID("r" + std::to_string(step) + "/new")).has_value();
                    if (present == (step < t)) ++found;
                }
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(found.load(), static_cast<int>(chain.size() * (chain.size() - 1)));
    }
}

}  // namespace
}  // namespace velto::core
