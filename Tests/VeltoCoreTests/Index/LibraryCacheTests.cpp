#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Index/LibraryCache.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCoreTests/Index/LibraryIndexTestSupport.hpp"

namespace velto::core::cachetests {
namespace {

namespace fs = std::filesystem;
using indextest::eventually;
using indextest::LibraryFixture;
using indextest::nextWithin;
using namespace std::chrono_literals;

std::vector<std::string> rootIDs(const LibraryTree& tree) {
    std::vector<std::string> result;
    for (const Bubble& bubble : tree.roots())
        result.push_back(bubble.id().rawValue());
    return result;
}

// A library with two Bubbles, and indexes over it that keep their cache in the store.
class CachedLibrary {
public:
    CachedLibrary() {
        library.bubble(library.library() / "Alpha");
        library.bubble(library.library() / "Beta");
    }

    fs::path cacheURL() const {
        return library.layout().internalRoot / "libraries" / "k" / "index.json";
    }

    std::shared_ptr<LibraryIndex> index(std::shared_ptr<LibraryCommitting> committing,
                                        std::shared_ptr<LibrarySource> source = nullptr) {
        return LibraryIndex::create(source ? std::move(source) : library.source(), cacheURL(),
                                    library.gate(), std::move(committing), 3, library.clock(),
                                    std::make_shared<SystemFileEventSource>(test::realFileSystem()),
                                    std::make_shared<indextest::NoOwnWrites>(), true,
                                    test::realFileSystem(), &library.clock());
    }

    // Waits until the one pending cache write is due one delay from now.
    void waitForWriteDue() {
        const auto due = library.clock().now() + LibraryIndex::kCacheDelay;
        ASSERT_TRUE(eventually([&] {
            return library.clock().pendingTimers() == 1 && library.clock().nextDeadline() == due;
        }));
    }

    LibraryFixture library;
};

LibraryTree withWarning(const LibraryTree& tree, const std::string& reason) {
    return LibraryTree(tree.rootURL(), tree.roots(), tree.generatedAt(),
                       {LibraryWarning(tree.rootURL() / "x", reason)});
}

TEST(LibraryCacheTest, AWrittenCacheReadsBackEqualAsAPrivateFileInItsLayout) {
    CachedLibrary cached;
    const LibraryTree tree = cached.library.source()->readTree();
    LibraryCache::write(test::realFileSystem(), tree, cached.cacheURL());

    const std::optional<LibraryTree> read =
        LibraryCache::read(*test::realFileSystem(), cached.cacheURL());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, tree);
    EXPECT_EQ(read->allBubbles().size(), 2u);
    struct stat status {};
    ASSERT_EQ(::stat(cached.cacheURL().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string text = test::readFile(cached.cacheURL());
    EXPECT_TRUE(text.starts_with("{\"rootURL\":\"file://")) << text;
    EXPECT_NE(text.find("\"id\":{\"rawValue\":\"Alpha\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(LibraryCacheTest, AMissingFileIsNoCacheAndADamagedOneIsUnreadable) {
    CachedLibrary cached;
    const fs::path url = cached.cacheURL();
    EXPECT_FALSE(LibraryCache::read(*test::realFileSystem(), url));

    const std::string text = cached.library.source()->readTree().encoded();
    const std::string noWarnings = text.substr(0, text.rfind(",\"warnings\"")) + "}";
    const std::vector<std::string> damaged{"", text.substr(0, text.size() / 2),
                                           text.substr(0, text.size() - 1), noWarnings};
    for (const std::string& content : damaged) {
        test::writeFile(url, content);
        try {
            LibraryCache::read(*test::realFileSystem(), url);
            ADD_FAILURE() << "read: " << content;
        } catch (const LibraryError& error) {
            EXPECT_EQ(error.kind(), LibraryError::Kind::unreadable);
        }
    }
    // A link in the cache's place is never followed.
    const fs::path elsewhere = url.parent_path() / "elsewhere.json";
    test::writeFile(elsewhere, text);
    fs::remove(url);
    fs::create_symlink(elsewhere, url);
    EXPECT_THROW(LibraryCache::read(*test::realFileSystem(), url), LibraryError);
}

TEST(LibraryCacheTest, OnlyObsoleteRegularFilesBesideTheCacheAreRemoved) {
    test::TempDir dir;
    const fs::path url = dir.path() / "index.json";
    EXPECT_NO_THROW(LibraryCache::removeObsolete(*test::realFileSystem(),
                                                 dir.path() / "absent" / "index.json"));
    for (const char* name :
         {"index.json", "index-ab12.json", "index-AB12.json", "index-.json", "index-12g4.json",
          "index-ab12.txt", "index-\xEF\xBC\x91\xEF\xBD\x81.json", "other.json"}) {
        test::writeFile(dir.path() / name, "{}");
    }
    fs::create_directory(dir.path() / "index-ef56.json");
    test::TempDir outside;
    test::writeFile(outside.path() / "target", "kept");
    fs::create_symlink(outside.path() / "target", dir.path() / "index-cd34.json");

    LibraryCache::removeObsolete(*test::realFileSystem(), url);

    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(dir.path()))
        left.push_back(item.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"index-.json", "index-12g4.json", "index-ab12.txt",
                                              "index-cd34.json", "index-ef56.json", "index.json",
                                              "other.json"}));
    EXPECT_EQ(test::readFile(outside.path() / "target"), "kept");
}

TEST(LibraryCacheTest, ABurstOfPublicationsIsWrittenOnceASecondAfterItsLast) {
    CachedLibrary cached;
    auto index = cached.index(cached.library.committer());
    const LibraryTree scanned = index->reload();
    cached.waitForWriteDue();
    LibraryTree last = scanned;
    for (int i = 0; i < 10; ++i) {
        cached.library.clock().advance(100ms);
        last = withWarning(scanned, "burst " + std::to_string(i));
        index->publish(last, false);
        cached.waitForWriteDue();
    }
    cached.library.clock().advance(LibraryIndex::kCacheDelay - 1ms);
    EXPECT_EQ(index->cacheWriteCount(), 0);
    EXPECT_FALSE(fs::exists(cached.cacheURL()));

    cached.library.clock().advance(1ms);
    ASSERT_TRUE(eventually([&] { return index->cacheWriteCount() == 1; }));
    const auto written = LibraryCache::read(*test::realFileSystem(), cached.cacheURL());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->warnings(), last.warnings());
    // The write ran under its own lease, which has ended.
    EXPECT_TRUE(eventually([&] {
        return !index->isBusy() && cached.library.gate()->snapshot().transactions().empty();
    }));
    cached.library.clock().advance(5s);
    EXPECT_EQ(index->cacheWriteCount(), 1);
}

TEST(LibraryCacheTest, FlushWritesAtOnceAndTheScheduledWriteFindsNothingOwed) {
    CachedLibrary cached;
    auto index = cached.index(cached.library.committer());
    index->flushCache();  // nothing published yet
    EXPECT_EQ(index->cacheWriteCount(), 0);

    const LibraryTree scanned = index->reload();
    index->flushCache();
    EXPECT_EQ(index->cacheWriteCount(), 1);
    EXPECT_EQ(LibraryCache::read(*test::realFileSystem(), cached.cacheURL()), scanned);
    index->flushCache();  // nothing owed any more
    EXPECT_EQ(index->cacheWriteCount(), 1);

    cached.library.clock().waitForPendingTimers(1);
    cached.library.clock().advance(LibraryIndex::kCacheDelay);
    ASSERT_TRUE(eventually([&] { return cached.library.clock().pendingTimers() == 0; }));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(eventually([&] { return !index->isBusy(); }));
    EXPECT_EQ(index->cacheWriteCount(), 1);
    EXPECT_FALSE(index->lastError());
}

TEST(LibraryCacheTest, TheNextIndexShowsTheCachedTreeAtOnceThenTheScannedOne) {
    CachedLibrary cached;
    {
        auto first = cached.index(cached.library.committer());
        first->reload();
        first->flushCache();
    }
    cached.library.bubble(cached.library.library() / "Gamma");

    auto held = std::make_shared<indextest::HeldSource>(cached.library.source());
    auto index = cached.index(nullptr, held);
    auto trees = index->updates();
    const LibraryTree loaded = index->load();
    EXPECT_EQ(rootIDs(loaded), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(index->current(), loaded);
    ASSERT_TRUE(held->waitEntered(1));
    // Nothing is published before the scan has read the library.
    EXPECT_EQ(index->current(), loaded);

    held->open();
    const auto published = nextWithin(trees);
    ASSERT_TRUE(published);
    EXPECT_EQ(rootIDs(*published), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(index->fullScanCount(), 1);
    // The validation lets go of the index before the clock it schedules on goes away.
    EXPECT_TRUE(eventually([&] { return index.use_count() == 1; }));
}

// Caches the index must not show: it scans instead.
TEST(LibraryCacheTest, ARejectedCacheLeadsToAFullScan) {
    CachedLibrary other;
    const std::string otherText = other.library.source()->readTree().encoded();

    struct Case {
        std::string name;
        std::function<std::string(const std::string& text, const fs::path& root)> content;
    };
    const std::vector<Case> cases{
        {"truncated",
         [](const std::string& text, const fs::path&) { return text.substr(0, text.size() - 10); }},
        {"another root", [&](const std::string&, const fs::path&) { return otherText; }},
        {"a Bubble outside the root",
         [](const std::string& text, const fs::path& root) {
             std::string changed = text;
             const std::string inside = base::FileUrl::string(root / "Beta", true);
             const std::string outside = base::FileUrl::string(root.parent_path() / "Beta", true);
             changed.replace(changed.find(inside), inside.size(), outside);
             return changed;
         }},
        {"a Bubble leading outward",
         [](const std::string& text, const fs::path& root) {
             std::string changed = text;
             const std::string inside = base::FileUrl::string(root / "Beta", true);
             const std::string outward = base::FileUrl::string(root / ".." / "Beta", true);
             changed.replace(changed.find(inside), inside.size(), outward);
             return changed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedLibrary cached;
        const fs::path root = fs::canonical(cached.library.library());
        const std::string text = cached.library.source()->readTree().encoded();
        ASSERT_NE(text.find(base::FileUrl::string(root / "Beta", true)), std::string::npos);
        test::writeFile(cached.cacheURL(), c.content(text, root));

        auto committer = cached.library.committer();
        auto index = cached.index(committer);
        EXPECT_FALSE(index->cachedTree());
        const LibraryTree loaded = index->load();
        EXPECT_EQ(index->fullScanCount(), 1);
        EXPECT_EQ(committer->scans.load(), 1);
        EXPECT_EQ(loaded.rootURL(), root);
        for (const Bubble& bubble : loaded.allBubbles())
            EXPECT_EQ(bubble.url().parent_path(), root);
    }
}

TEST(LibraryCacheTest, AValidCacheWithACommitterIsAdoptedWithoutAScan) {
    CachedLibrary cached;
    const LibraryTree tree = cached.library.source()->readTree();
    LibraryCache::write(test::realFileSystem(), tree, cached.cacheURL());
    auto held = std::make_shared<indextest::HeldSource>(cached.library.source());
    auto index = cached.index(nullptr, held);
    EXPECT_EQ(index->cachedTree(), tree);
    EXPECT_EQ(index->fullScanCount(), 0);
}

TEST(LibraryCacheTest, TheFirstFullScanRemovesObsoleteCachesBesideTheCache) {
    CachedLibrary cached;
    const fs::path obsolete = cached.cacheURL().parent_path() / "index-0123abcd.json";
    test::writeFile(obsolete, "{}");
    auto index = cached.index(cached.library.committer());
    index->reload();
    EXPECT_FALSE(fs::exists(obsolete));
    EXPECT_FALSE(index->lastError());
}

// `extra` ("key":value pairs, JSON) added to the "meta.json" record of Beta in the text of
// a tree.
std::string withBetaMeta(const std::string& text, const std::string& extra) {
    const std::size_t beta = text.find("\"id\":{\"rawValue\":\"Beta\"}");
    const std::size_t meta = text.find("\"meta\":{", beta);
    if (beta == std::string::npos || meta == std::string::npos) return text;
    const std::size_t at = meta + std::string("\"meta\":{").size();
    std::string changed = text;
    changed.insert(at, text[at] == '}' ? extra : extra + ",");
    return changed;
}

// What a cached tree must not carry: the system's own root, or the built-in history
// Bubble. Other values of those keys are ordinary metadata.
TEST(LibraryCacheTest, CachedBubblesMarkedAsTheSystemsOwnAreRejected) {
    struct Case {
        std::string extra;
        bool adopted;
    };
    const std::vector<Case> cases{
        {"\"systemRoot\":true", false},
        {"\"builtin\":true,\"role\":\"history\"", false},
        {"\"role\":\"history\",\"builtin\":true", false},
        {"\"systemRoot\":false", true},
        {"\"systemRoot\":\"true\"", true},
        {"\"systemRoot\":1", true},
        {"\"builtin\":true,\"role\":\"skills\"", true},
        {"\"builtin\":true", true},
        {"\"role\":\"history\"", true},
        {"\"builtin\":false,\"role\":\"history\"", true},
        {"\"builtin\":\"true\",\"role\":\"history\"", true},
        {"\"builtin\":true,\"role\":\"History\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        CachedLibrary cached;
        const std::string text =
            withBetaMeta(cached.library.source()->readTree().encoded(), c.extra);
        ASSERT_NE(text.find(c.extra), std::string::npos);
        test::writeFile(cached.cacheURL(), text);
        auto held = std::make_shared<indextest::HeldSource>(cached.library.source());
        auto index = cached.index(nullptr, held);
        const std::optional<LibraryTree> tree = index->cachedTree();
        EXPECT_EQ(tree.has_value(), c.adopted);
        EXPECT_EQ(index->current().has_value(), c.adopted);
        // A rejection is no failure.
        EXPECT_FALSE(index->lastError());
        EXPECT_EQ(held->entered(), 0);
    }
}

TEST(LibraryCacheTest, WithWritesDisabledNothingIsEverWrittenUntilTheyAreTurnedOn) {
    CachedLibrary cached;
    const fs::path obsolete = cached.cacheURL().parent_path() / "index-0123abcd.json";
    test::writeFile(obsolete, "{}");
    auto index =
        LibraryIndex::create(cached.library.source(), cached.cacheURL(), cached.library.gate(),
                             cached.library.committer(), 3, cached.library.clock(),
                             std::make_shared<SystemFileEventSource>(test::realFileSystem()),
                             std::make_shared<indextest::NoOwnWrites>(), false,
                             test::realFileSystem(), &cached.library.clock());

    const LibraryTree scanned = index->reload();
    index->publish(withWarning(scanned, "changed"), false);
    index->flushCache();
    cached.library.clock().advance(10s);

    // No write was scheduled, none forced, and old caches were left alone.
    EXPECT_EQ(cached.library.clock().pendingTimers(), 0u);
    EXPECT_EQ(index->cacheWriteCount(), 0);
    EXPECT_FALSE(fs::exists(cached.cacheURL()));
    EXPECT_TRUE(fs::exists(obsolete));
    EXPECT_FALSE(index->lastError());

    // The tree published meanwhile is still owed, and written a delay after writes resume.
    cached.library.clock().advance(10ms);
    index->setCacheWritesEnabled(true);
    cached.waitForWriteDue();
    cached.library.clock().advance(LibraryIndex::kCacheDelay);
    ASSERT_TRUE(eventually([&] { return index->cacheWriteCount() == 1; }));
    const auto written = LibraryCache::read(*test::realFileSystem(), cached.cacheURL());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->warnings(), withWarning(scanned, "changed").warnings());
    ASSERT_TRUE(eventually([&] { return !index->isBusy(); }));

    index->setCacheWritesEnabled(false);
    index->publish(withWarning(scanned, "again"), false);
    index->flushCache();
    EXPECT_EQ(index->cacheWriteCount(), 1);
    EXPECT_EQ(LibraryCache::read(*test::realFileSystem(), cached.cacheURL()), written);
}

// Something in the way of the cache file: the write fails, the error is kept, the file that
// was there stays, and the tree is still owed.
TEST(LibraryCacheTest, AFailedWriteIsKeptAsTheLastErrorAndTheTreeStaysOwed) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& url)> obstruct;
        std::function<void(const fs::path& url)> clear;
    };
    const std::vector<Case> cases{
        {"a folder in the file's place",
         [](const fs::path& url) { fs::create_directories(url / "inside"); },
         [](const fs::path& url) { fs::remove_all(url); }},
        {"a file in the folder's place",
         [](const fs::path& url) {
             fs::remove_all(url.parent_path());
             test::writeFile(url.parent_path(), "not a folder");
         },
         [](const fs::path& url) { fs::remove(url.parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedLibrary cached;
        auto index = cached.index(cached.library.committer());
        const LibraryTree scanned = index->reload();
        c.obstruct(cached.cacheURL());

        try {
            index->flushCache();
            ADD_FAILURE() << "the write succeeded";
        } catch (const LibraryError& error) {
            EXPECT_EQ(error.kind(), LibraryError::Kind::unwritable);
            EXPECT_TRUE(error.userMessage().starts_with("无法写入 " + cached.cacheURL().string()))
                << error.userMessage();
        }
        EXPECT_EQ(index->cacheWriteCount(), 0);
        ASSERT_TRUE(index->lastError());
        EXPECT_THROW(std::rethrow_exception(index->lastError()), LibraryError);
        EXPECT_FALSE(index->isBusy());

        // The scheduled write fails the same way, in the background. (The clock moves
        // between publications so that each write falls due at a time of its own.)
        cached.library.clock().advance(10ms);
        index->publish(withWarning(scanned, "changed"), false);
        cached.waitForWriteDue();
        cached.library.clock().advance(10ms);
        index->publish(scanned, false);  // clears the error, as every publication does
        cached.waitForWriteDue();
        EXPECT_FALSE(index->lastError());
        cached.library.clock().advance(LibraryIndex::kCacheDelay);
        ASSERT_TRUE(eventually([&] { return index->lastError() != nullptr; }));
        EXPECT_EQ(index->cacheWriteCount(), 0);

        // Still owed: once the way is clear, a flush writes it.
        c.clear(cached.cacheURL());
        ASSERT_TRUE(eventually([&] { return !index->isBusy(); }));
        index->flushCache();
        EXPECT_EQ(index->cacheWriteCount(), 1);
        EXPECT_EQ(LibraryCache::read(*test::realFileSystem(), cached.cacheURL()), scanned);
    }
}

}  // namespace
}  // namespace velto::core::cachetests
