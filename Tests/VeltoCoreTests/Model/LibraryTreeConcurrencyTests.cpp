#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Model/LibraryTreeCache.hpp"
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

// A large cache's pieces are read on several threads at once: they make the tree one
// thread makes, and a damaged piece on any thread leaves the text to the generic reading.
TEST(LibraryTreeConcurrency, CachePiecesReadOnThreadsMakeTheTreeReadOnOne) {
    std::vector<Bubble> roots;
    for (int r = 0; r < 9; ++r) {
        std::vector<Bubble> kids;
        for (int k = 0; k < 30; ++k) {
            BubbleMeta meta;
            meta.icon = "star";
            meta.extra.emplace("sessionID", JSONValue::string(base::Uuid::random().uuidString()));
            kids.push_back(
                bubbleAt("r" + std::to_string(r) + "/k" + std::to_string(k), {}, std::move(meta)));
        }
        roots.push_back(bubbleAt("r" + std::to_string(r), std::move(kids)));
    }
    const LibraryTree tree(modeltest::kLibraryRoot, roots, {}, {});
    const std::string text = tree.encoded();
    const detail::LibraryTreeCacheSplits oneThread{0, 0};
    const detail::LibraryTreeCacheSplits threads{0, 0, 0};
    std::size_t alone = 0;
    EXPECT_EQ(detail::readLibraryTreeCacheDirectly(text, oneThread, &alone), tree);
    for (int round = 0; round < 10; ++round) {
        std::size_t documents = 0;
        const LibraryTree read = detail::readLibraryTreeCacheDirectly(text, threads, &documents);
        EXPECT_EQ(read, tree);
        EXPECT_EQ(read.encoded(), text);
        EXPECT_EQ(documents, alone);
    }

    // The first, a middle and the last root: each lies in another thread's share.
    for (const int r : {0, 4, 8}) {
        std::string damaged = text;
        const std::size_t kid = damaged.find("\"rawValue\":\"r" + std::to_string(r) + "/k7\"");
        ASSERT_NE(kid, std::string::npos);
        const std::size_t name = damaged.find("\"name\":\"k7\"", kid);
        ASSERT_NE(name, std::string::npos);
        damaged.replace(name, 11, "\"name\":7");
        EXPECT_THROW(detail::readLibraryTreeCacheDirectly(damaged, threads), base::JsonError);
        // The generic reading's error, as one thread gets it.
        std::string expected;
        try {
            detail::decodeLibraryTreeCache(damaged, oneThread);
        } catch (const base::JsonError& error) {
            expected = error.what();
        }
        EXPECT_FALSE(expected.empty());
        try {
            detail::decodeLibraryTreeCache(damaged, threads);
            ADD_FAILURE() << "root " << r << " read";
        } catch (const base::JsonError& error) {
            EXPECT_EQ(error.what(), expected) << "root " << r;
        }
    }
}

}  // namespace
}  // namespace velto::core
