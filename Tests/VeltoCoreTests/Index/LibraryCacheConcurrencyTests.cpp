#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Index/LibraryCache.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCoreTests/Index/LibraryIndexTestSupport.hpp"

namespace velto::core::cacheconcurrency {
namespace {

namespace fs = std::filesystem;
using indextest::eventually;
using indextest::LibraryFixture;
using namespace std::chrono_literals;

class CachedIndex {
public:
    CachedIndex() { library.bubble(library.library() / "Alpha"); }

    fs::path cacheURL() const {
        return library.layout().internalRoot / "libraries" / "k" / "index.json";
    }
    std::shared_ptr<LibraryIndex> index(std::shared_ptr<LibraryCommitting> committing) {
        return LibraryIndex::create(library.source(), cacheURL(), library.gate(),
                                    std::move(committing), 3, library.clock(),
                                    std::make_shared<SystemFileEventSource>(test::realFileSystem()),
                                    std::make_shared<indextest::NoOwnWrites>(), true,
                                    test::realFileSystem(), &library.clock());
    }

    LibraryFixture library;
};

LibraryTree withWarning(const LibraryTree& tree, const std::string& reason) {
    return LibraryTree(tree.rootURL(), tree.roots(), tree.generatedAt(),
                       {LibraryWarning(tree.rootURL() / "x", reason)});
}

// Scheduled and forced writes while trees are published, rescanned and batches processed:
// the busy flag keeps a write from overlapping a scan, and the file ends with the last tree.
TEST(LibraryCacheConcurrencyTest, WritesRunAgainstPublicationsReloadsAndBatches) {
    CachedIndex cached;
    auto index = cached.index(cached.library.committer());
    const LibraryTree scanned = index->reload();
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i)
            index->publish(withWarning(scanned, "p" + std::to_string(i)), i % 2 == 0);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            try {
                index->flushCache();
            } catch (...) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            try {
                index->reload();
                index->process({{cached.library.library() / "Alpha", true, false, true}});
            } catch (...) {
                ++failures;
            }
        }
    });
    std::thread clock([&] {
        while (!done.load()) {
            cached.library.clock().advance(LibraryIndex::kCacheDelay);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    clock.join();

    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(eventually([&] {
        return !index->isBusy() && cached.library.gate()->snapshot().transactions().empty();
    }));
    index->flushCache();
    EXPECT_GE(index->cacheWriteCount(), 1);
    EXPECT_FALSE(index->lastError());
    const auto written = LibraryCache::read(*test::realFileSystem(), cached.cacheURL());
    ASSERT_TRUE(written);
    const auto current = index->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(written->roots(), current->roots());
    EXPECT_EQ(written->warnings(), current->warnings());
}

// A reader of the cache file never finds half of one, however often it is replaced.
TEST(LibraryCacheConcurrencyTest, AReaderSeesAWholeCacheOrNoneWhileItIsRewritten) {
    CachedIndex cached;
    auto index = cached.index(cached.library.committer());
    const LibraryTree scanned = index->reload();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> unreadable{0};

    std::thread reader([&] {
        while (!done.load()) {
            try {
                if (LibraryCache::read(*test::realFileSystem(), cached.cacheURL())) ++reads;
            } catch (const LibraryError&) {
                ++unreadable;
            }
        }
    });
    std::thread loader([&] {
        while (!done.load()) {
            auto other = cached.index(nullptr);
            if (other->cachedTree()) ++reads;
            if (other->lastError()) ++unreadable;
        }
    });
    for (int i = 0; i < 40; ++i) {
        index->publish(withWarning(scanned, std::string(static_cast<std::size_t>(i) * 50, 'w')),
                       false);
        index->flushCache();
    }
    ASSERT_TRUE(eventually([&] { return reads.load() > 0; }));
    done = true;
    reader.join();
    loader.join();

    EXPECT_EQ(unreadable.load(), 0);
    EXPECT_EQ(index->cacheWriteCount(), 40);
}

}  // namespace
}  // namespace velto::core::cacheconcurrency
