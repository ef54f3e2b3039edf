#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& url) {
    std::ifstream in(url, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BubbleStoreOperationsTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    fs::path olderCache(const std::string& spelling) const {
        return layout.package() / ("index-" + storage::ContentHash::sha256(spelling) + ".json");
    }
    fs::path cacheOf(const fs::path& root) const {
        return layout.treeCache(storage::LibraryRoot::resolve(*files, root));
    }
};

TEST_F(BubbleStoreOperationsTest, JournalsAndIndexesAreKeptPerCanonicalRoot) {
    fs::create_symlink(library, dir / "link");
    const auto journal = store->journal(library);
    EXPECT_EQ(store->journal(dir / "link"), journal);
    EXPECT_EQ(store->journal(library / "."), journal);

    const auto index = store->libraryIndex(library, std::nullopt, true);
    EXPECT_EQ(store->libraryIndex(dir / "link", std::nullopt, true), index);
}

TEST_F(BubbleStoreOperationsTest, AnIndexIsBuiltOverTheLibraryWithItsJournalPrepared) {
    const base::Uuid uuid = bubble(library / "A");
    const auto index = store->libraryIndex(library, std::nullopt, false);
    // Recovery took the journal's writer lock.
    EXPECT_TRUE(fs::exists(store->journal(library)->location() / ".lock"));
    const LibraryTree tree = index->load();
    ASSERT_EQ(tree.allBubbles().size(), 1u);
    EXPECT_EQ(tree.allBubbles()[0].uuid(), uuid);

    // A batch naming a new folder is refreshed through the store.
    bubble(library / "B");
    index->process({LibraryFileEvent(library / "B", true, false, true)});
    EXPECT_EQ(index->subtreeScanCount(), 1);
    EXPECT_EQ(index->current()->allBubbles().size(), 2u);
}

TEST_F(BubbleStoreOperationsTest, ADeferredIndexLeavesTheJournalUnprepared) {
    store->libraryIndex(library, std::nullopt, true);
    EXPECT_FALSE(fs::exists(store->journal(library)->location() / ".lock"));
}

TEST_F(BubbleStoreOperationsTest, RefreshReadsTheLibraryAgain) {
    bubble(library / "A");
    const LibraryTree before = store->libraryIndex(library, std::nullopt, true)->load();
    bubble(library / "B");
    LibraryRefreshRequest request;
    request.subtrees = {library / "B"};
    EXPECT_EQ(store->refresh(before, request).allBubbles().size(), 2u);
}

TEST_F(BubbleStoreOperationsTest, TheCacheLiesBesideTheLibrarysSettings) {
    const fs::path url = store->libraryCacheURL(library);
    EXPECT_EQ(url, cacheOf(library));
    EXPECT_EQ(url.filename(), "index.json");
    EXPECT_EQ(url.parent_path(),
              layout.libraryFile(storage::LibraryRoot::resolve(*files, library)).parent_path());
}

TEST_F(BubbleStoreOperationsTest, AnOlderCacheIsMovedIntoPlace) {
    fs::create_symlink(library, dir / "link");
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked);
        const fs::path spelled = linked ? dir / "link" : library;
        // Named by the spelling, or by the folder the spelling's links lead to.
        const fs::path older = olderCache(linked ? library.string() : spelled.string());
        velto::test::writeFile(older, linked ? "linked" : "plain");
        if (fs::exists(cacheOf(library))) fs::remove(cacheOf(library));

        const fs::path url = store->libraryCacheURL(spelled);
        EXPECT_EQ(url, cacheOf(library));
        EXPECT_EQ(contents(url), linked ? "linked" : "plain");
        EXPECT_FALSE(fs::exists(older));
    }
    // Present now: an older file is left alone.
    velto::test::writeFile(olderCache(library.string()), "later");
    EXPECT_EQ(contents(store->libraryCacheURL(library)), "linked");
    EXPECT_TRUE(fs::exists(olderCache(library.string())));
}

TEST_F(BubbleStoreOperationsTest, AnOlderCacheThatIsALinkIsNotMoved) {
    velto::test::writeFile(dir / "elsewhere.json", "outside");
    const fs::path older = olderCache(library.string());
    fs::create_symlink(dir / "elsewhere.json", older);

    const auto error =
        velto::test::errorOf<BubbleStoreError>([&] { store->libraryCacheURL(library); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BubbleStoreError::Kind::invalidPath);
    EXPECT_TRUE(fs::is_symlink(older));
    EXPECT_FALSE(fs::exists(cacheOf(library)));
    EXPECT_EQ(contents(dir / "elsewhere.json"), "outside");
}

TEST_F(BubbleStoreOperationsTest, ALinkedLibraryFolderInThePackageIsRefused) {
    const fs::path folder = cacheOf(library).parent_path();
    fs::create_directories(dir / "other");
    fs::create_directories(folder.parent_path());
    fs::create_symlink(dir / "other", folder);
    velto::test::writeFile(olderCache(library.string()), "plain");

    EXPECT_TRUE(velto::test::errorOf<BubbleStoreError>([&] { store->libraryCacheURL(library); }));
    EXPECT_TRUE(fs::is_empty(dir / "other"));
    EXPECT_TRUE(fs::exists(olderCache(library.string())));
}

TEST_F(BubbleStoreOperationsTest, BlockedFoldersAreTheActiveBubblesInternalAndOriginFolders) {
    const base::Uuid a = bubble(library / "A");
    const base::Uuid b = base::Uuid::random();
    const StoreFiles writable =
        StoreFiles::open(layout, environment(), store->gate(), std::make_shared<StoreCounters>(),
                         std::make_shared<NoIntegrity>());
    writable.touch(
        a, library / "A", "A",
        std::chrono::time_point_cast<StoreFiles::Time::duration>(std::chrono::system_clock::now()),
        false);
    EXPECT_TRUE(store->fixupBlockedFolders().empty());

    store->setActiveBubbles({a, b});
    const auto blocked = store->fixupBlockedFolders();
    const std::set<fs::path> found(blocked.begin(), blocked.end());
    EXPECT_EQ(found, (std::set<fs::path>{layout.directory(a), library / "A", layout.directory(b)}));

    // A damaged origin names no folder and fails nothing.
    velto::test::writeFile(layout.origin(b), "{");
    EXPECT_EQ(store->fixupBlockedFolders().size(), 3u);

    store->setActiveBubbles({});
    EXPECT_TRUE(store->fixupBlockedFolders().empty());
}

}  // namespace
}  // namespace velto::core
