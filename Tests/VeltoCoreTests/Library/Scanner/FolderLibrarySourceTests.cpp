#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "../../Store/Operations/StoreFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class FolderLibrarySourceTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    FolderLibrarySourceTest() { store = makeStore(false); }

    std::int64_t scans() const { return store->counters()->snapshot().fullScans; }
    std::size_t leases() const { return store->gate()->snapshot().transactions().size(); }
};

TEST_F(FolderLibrarySourceTest, ReadsTheLibraryThroughTheStoreWithItsJournalPrepared) {
    bubble(library / "A");
    bubble(library / "A" / "B");
    bubble(library / "C");
    FolderLibrarySource source(library, {}, store);
    EXPECT_EQ(source.gate(), store->gate());
    EXPECT_EQ(source.retainedStore(), store);

    const LibraryTree tree = source.readTree();

    EXPECT_EQ(tree.roots().size(), 2u);
    EXPECT_EQ(tree.allBubbles().size(), 3u);
    EXPECT_EQ(scans(), 1);
    const auto root = storage::LibraryRoot::resolve(*files, library);
    EXPECT_TRUE(fs::exists(layout.journal(root) / ".lock"));
    EXPECT_EQ(leases(), 0u);
}

TEST_F(FolderLibrarySourceTest, WithoutAStoreEveryReadFailsWithRootNotFoundAndTakesNoLease) {
    bubble(library / "A");
    auto lent = makeStore();
    const std::shared_ptr<LibraryGate> gate = lent->gate();
    const auto borrowed = FolderLibrarySource::borrowing(library, {}, lent);
    EXPECT_EQ(borrowed->readTree().roots().size(), 1u);
    lent.reset();
    FolderLibrarySource none(library, {}, nullptr);

    for (FolderLibrarySource* source : {borrowed.get(), &none}) {
        const std::uint64_t before = gate->snapshot().sequence();
        for (const auto& read : {std::function<void()>([&] { (void)source->scan(library, 3); }),
                                 std::function<void()>([&] { (void)source->readTree(); })}) {
            const auto error = test::errorOf<LibraryError>(read);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), LibraryError::Kind::rootNotFound);
            EXPECT_EQ(error->url(), library);
        }
        EXPECT_EQ(gate->snapshot().sequence(), before);
    }
}

TEST_F(FolderLibrarySourceTest, ReadTreeScansTheStandardisedFolder) {
    bubble(library / "A");
    // "missing/.." resolves only as text: the kernel would refuse the missing folder.
    FolderLibrarySource source(library / "missing" / ".." / ".", {}, store);
    const LibraryTree tree = source.readTree();
    EXPECT_EQ(tree.rootURL(), storage::LibraryRoot::resolve(*files, library).url());
    EXPECT_EQ(tree.roots().size(), 1u);
}

// The scan's own reference goes back whether it succeeded or failed: the caller's lease is
// still live afterwards, and ending it once ends it.
TEST_F(FolderLibrarySourceTest, AScanInsideALiveLeaseLeavesItsReferencesAsTheyWere) {
    bubble(library / "A");
    FolderLibrarySource source(library, {}, store);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        const fs::path root = fails ? dir / "gone" : library;
        OwnedLease lease = store->gate()->admit("caller");
        LibraryLease::withCurrent(lease.handle(), [&] {
            try {
                (void)source.scan(root, 3);
                EXPECT_FALSE(fails);
            } catch (const LibraryError& error) {
                EXPECT_TRUE(fails);
                EXPECT_EQ(error.kind(), LibraryError::Kind::rootNotFound);
            }
        });
        ASSERT_EQ(leases(), 1u);
        EXPECT_EQ(store->gate()->snapshot().transactions()[0].id(), lease.id());
        lease.end();
        EXPECT_EQ(leases(), 0u);
    }
}

TEST_F(FolderLibrarySourceTest, TheExclusiveHolderScansWhileTheGateIsShut) {
    bubble(library / "A");
    FolderLibrarySource source(library, {}, store);
    LibraryPause pause = store->gate()->beginPause(LibraryGateSnapshot::Intent::move("/new"));
    pause.drained();
    const LibraryExclusive exclusive = pause.enterExclusive();

    const auto refused = test::errorOf<LibraryPaused>([&] { (void)source.readTree(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), LibraryPaused::Kind::paused);
    EXPECT_EQ(scans(), 0);

    const LibraryTree tree =
        LibraryExclusive::withCurrent(exclusive, [&] { return source.readTree(); });
    EXPECT_EQ(tree.roots().size(), 1u);
    EXPECT_EQ(scans(), 1);
}

TEST_F(FolderLibrarySourceTest, CancellingTheWaitingTaskCancelsTheScan) {
    bubble(library / "A");
    FolderLibrarySource source(library, {}, store);
    base::Task<void> waiting([&] {
        while (!base::TaskBase::isCancelled())
            std::this_thread::yield();
        (void)source.readTree();
    });
    waiting.cancel();
    EXPECT_THROW(waiting.get(), base::CancellationError);
    EXPECT_EQ(scans(), 0);
    EXPECT_EQ(leases(), 0u);
}

TEST_F(FolderLibrarySourceTest, StorageDirectoriesAreTheStoreRootAndLibrariesBesideIt) {
    const FolderLibrarySource source(library, {}, store);
    EXPECT_EQ(source.storeRoot(), dir / "pkg" / "bubbles");
    EXPECT_EQ(source.storageDirectories(),
              (std::vector<fs::path>{dir / "pkg" / "bubbles", dir / "pkg" / "libraries"}));
}

}  // namespace
}  // namespace velto::core
