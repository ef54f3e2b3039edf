// The journal's ways into a scan of its library: the full scan and the refresh, each
// remembered for the path references, and the refresh of a library whose journal another
// process holds, which writes nothing and is not remembered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../../Store/NoIntegrity.hpp"
#include "Support/HeldFileLock.hpp"
#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::journalscan {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::writeFile;


class JournalScanTest : public ::testing::Test, protected test::JournalFixture {
protected:
    JournalScanTest() {
        // A store that may write, as the Bubble store gives its journals.
        auto root = storage::LibraryRoot::open(disk, library);
        journal.reset();
        journal = std::make_unique<ChangeJournal>(ChangeJournal::Setup{
            .root = root,
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk),
                                      LibraryGate::create(), std::make_shared<StoreCounters>(),
                                      std::make_shared<NoIntegrity>()),
            .gate = LibraryGate::create(),
            .trashRoots = {dir / "trash"},
            .recycle = {},
            .onFixupsQueued = {},
        });
        alpha = mark(library / "Alpha");
        beta = mark(library / "Alpha" / "Beta");
        mark(library / "Zeta");
    }

    base::Uuid mark(const fs::path& folder) {
        const base::Uuid uuid = base::Uuid::random();
        writeFile(folder / ".velto-id", BubbleMarker::text(uuid));
        return uuid;
    }
    std::optional<BubbleOrigin> origin(const base::Uuid& uuid) const {
        const auto environment = storage::StorageEnvironment::system(disk);
        return BubbleStorage::open(layout, storage::AtomicFile(environment),
                                   std::make_shared<NoIntegrity>())
            .origin(uuid);
    }
    LibraryTree refresh(const LibraryTree& tree, const std::string& changed) {
        auto held = journal->enter();
        return journal->refresh(held, tree, {library / changed}, {}, {}, false, true, {});
    }
    std::optional<LibraryTree> remembered() {
        auto held = journal->enter();
        return journal->state(held).referenceTree;
    }

    base::Uuid alpha, beta;
};

TEST_F(JournalScanTest, TheFullScanAndTheRefreshAreRememberedForThePathReferences) {
    LibraryTree tree = [&] {
        auto held = journal->enter();
        return journal->readTree(held, 3, {});
    }();
    EXPECT_EQ(tree.count(), 3u);
    EXPECT_EQ(remembered(), tree);

    fs::remove_all(library / "Alpha" / "Beta");
    const LibraryTree next = refresh(tree, "Alpha");
    EXPECT_FALSE(next.bubble(beta));
    EXPECT_EQ(remembered(), next);
    // The journal was recovered and is this library's writer; the vanished Bubble is
    // marked orphaned.
    {
        auto held = journal->enter();
        EXPECT_TRUE(journal->state(held).prepared);
    }
    ASSERT_TRUE(origin(beta));
    EXPECT_TRUE(origin(beta)->orphanedAt);
}

TEST_F(JournalScanTest, ARefreshWhileAnotherProcessHoldsTheJournalWritesNothing) {
    const LibraryTree tree = [&] {
        auto held = journal->enter();
        return journal->readTree(held, 3, {});
    }();
    fs::create_directories(journalFolder());
    velto::test::HeldFileLock other(journalFolder() / ".lock");
    ASSERT_TRUE(other.locked());

    fs::remove_all(library / "Alpha" / "Beta");
    const base::Uuid gamma = mark(library / "Alpha" / "Gamma");
    const LibraryTree next = refresh(tree, "Alpha");

    // What changed is read all the same ...
    EXPECT_FALSE(next.bubble(beta));
    EXPECT_EQ(next.bubble(gamma)->id(), BubbleID("Alpha/Gamma"));
    // ... but no orphan is marked and the tree is not taken for this journal's upkeep.
    EXPECT_FALSE(origin(beta));
    EXPECT_EQ(remembered(), tree);
    auto held = journal->enter();
    EXPECT_FALSE(journal->state(held).prepared);
    EXPECT_EQ(journal->state(held).lockFD, -1);
}

TEST_F(JournalScanTest, ARecoveryThatFailsOtherwiseFailsTheRefresh) {
    const LibraryTree tree = [&] {
        auto held = journal->enter();
        return journal->readTree(held, 3, {});
    }();
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::flock ? -EIO : 0;
    });
    fs::remove_all(library / "Alpha" / "Beta");
    const auto error = errorOf<JournalError>([&] { refresh(tree, "Alpha"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    disk->setHook({});
    EXPECT_FALSE(origin(beta));
    EXPECT_EQ(remembered(), tree);
}

}  // namespace
}  // namespace velto::core::journalscan
