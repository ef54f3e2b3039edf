#include <gtest/gtest.h>

#include <filesystem>

#include "Support/ErrorOf.hpp"
#include "Support/HeldFileLock.hpp"
#include "StoreFixture.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class BubbleStoreScanTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    std::int64_t scans() const { return store->counters()->snapshot().fullScans; }
    fs::path journalFolder() const {
        return layout.journal(storage::LibraryRoot::resolve(*files, library));
    }
};

TEST_F(BubbleStoreScanTest, AScanIsCountedOnlyOnceItsJournalIsPrepared) {
    bubble(library / "A");
    // A file where the package's per-library folders belong: no journal can be made.
    velto::test::writeFile(dir / "pkg" / "libraries", "not a folder");
    EXPECT_ANY_THROW((void)store->scan(library, 3));
    EXPECT_EQ(scans(), 0);

    fs::remove(dir / "pkg" / "libraries");
    EXPECT_EQ(store->scan(library, 3).roots().size(), 1u);
    EXPECT_EQ(scans(), 1);
    EXPECT_TRUE(fs::exists(journalFolder() / ".lock"));
}

TEST_F(BubbleStoreScanTest, AScanWhileTheGateIsPausedFailsAndCountsNothing) {
    bubble(library / "A");
    LibraryPause pause = store->gate()->beginPause(LibraryGateSnapshot::Intent::move("/new"));
    const auto error = velto::test::errorOf<LibraryPaused>([&] { (void)store->scan(library, 3); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibraryPaused::Kind::paused);
    EXPECT_EQ(scans(), 0);
    EXPECT_FALSE(fs::exists(journalFolder()));
    pause.cancel();
}

// The journal reaches the library through the folder it opened: a folder removed, then made
// again, must be read as it is now, not as the removed one was.
TEST_F(BubbleStoreScanTest, ALibraryRemovedAndMadeAgainIsReadAsItIsNow) {
    bubble(library / "A");
    ASSERT_EQ(store->scan(library, 3).allBubbles()[0].folderName(), "A");

    fs::remove_all(library);
    const auto missing = velto::test::errorOf<LibraryError>([&] { (void)store->scan(library, 3); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), LibraryError::Kind::rootNotFound);

    bubble(library / "B");
    const LibraryTree tree = store->scan(library, 3);
    ASSERT_EQ(tree.allBubbles().size(), 1u);
    EXPECT_EQ(tree.allBubbles()[0].folderName(), "B");
    EXPECT_EQ(scans(), 2);
}

// Another Velto holds the library's journal: this process still reads the library, and
// writes nothing into it.
TEST_F(BubbleStoreScanTest, AJournalHeldByAnotherProcessLeavesTheScanReadOnly) {
    const base::Uuid a = bubble(library / "A");
    bubble(library / "A" / "B");
    fs::create_directories(journalFolder());
    const velto::test::HeldFileLock other(journalFolder() / ".lock");
    ASSERT_TRUE(other.locked());

    EXPECT_NO_THROW(store->prepareJournal(library));
    const LibraryTree tree = store->scan(library, 3);

    EXPECT_EQ(tree.roots().size(), 1u);
    EXPECT_EQ(tree.allBubbles().size(), 2u);
    EXPECT_EQ(scans(), 1);
    // A scan that may repair records where each Bubble was seen; this one only read.
    EXPECT_FALSE(fs::exists(layout.directory(a)));
}

}  // namespace
}  // namespace velto::core
