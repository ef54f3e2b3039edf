#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class NothingOwn final : public OwnWriteChecking {
public:
    bool isOwnWrite(const LibraryFileEvent&, const LibraryTree*) const override { return false; }
};

// Reads through a folder source and counts the reads; no folder source itself.
class CountingSource final : public LibrarySource {
public:
    explicit CountingSource(std::shared_ptr<LibrarySource> inner) : inner_(std::move(inner)) {}
    LibraryTree readTree() override {
        ++reads;
        return inner_->readTree();
    }
    std::atomic<int> reads{0};

private:
    std::shared_ptr<LibrarySource> inner_;
};

class LegacyIndexCommitterTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    std::shared_ptr<LibraryIndex> boundIndex(
        const std::shared_ptr<LegacyIndexCommitter>& committer) {
        auto index = LibraryIndex::create(
            committer->source(), std::nullopt, committer->source()->gate(), committer, 3,
            base::ContinuousClock::shared(), std::make_shared<SystemFileEventSource>(files),
            std::make_shared<NothingOwn>(), false, files);
        committer->bind(index);
        return index;
    }

    // The tree the journal of the library remembers for its path references, if any.
    std::optional<LibraryTree> rememberedTree() {
        const std::shared_ptr<ChangeJournal> journal = store->journal(library);
        auto held = journal->enter();
        return journal->state(held).referenceTree;
    }

    static std::set<std::string> uuids(const LibraryTree& tree) {
        std::set<std::string> keys;
        for (const Bubble& bubble : tree.allBubbles())
            if (bubble.uuid()) keys.insert(bubble.uuid()->uuidString());
        return keys;
    }

    LibraryFileEvent eventFor(const fs::path& url) const {
        return LibraryFileEvent(url, false, false, true);
    }
};

TEST_F(LegacyIndexCommitterTest, WithTheStoreGoneCommitsRefreshesAndScansFail) {
    const base::Uuid uuid = bubble(library / "A");
    auto committer = this->committer(store);
    const LibraryTree tree = committer->scan(3);
    ASSERT_EQ(tree.allBubbles().size(), 1u);
    EXPECT_EQ(tree.allBubbles()[0].uuid(), uuid);
    store.reset();

    for (int operation = 0; operation < 3; ++operation) {
        SCOPED_TRACE(operation);
        bool ran = false;
        const auto error = velto::test::errorOf<LibraryError>([&] {
            if (operation == 0)
                committer->refresh(tree, {});
            else if (operation == 1)
                committer->commit(tree, [&](EditorWorkspace&) { ran = true; });
            else
                committer->scan(3);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), LibraryError::Kind::rootNotFound);
        EXPECT_EQ(error->url(), library);
        EXPECT_FALSE(ran);
    }
}

TEST_F(LegacyIndexCommitterTest, FileEventsWithoutAnIndexOrATreeLeaveTheJournalAlone) {
    bubble(library / "A");
    const std::vector<LibraryFileEvent> events{eventFor(library / "A" / "note.md")};

    auto unbound = committer(store);
    unbound->fileEvents(events);
    EXPECT_FALSE(rememberedTree());

    // The load's own scan is remembered; the events hand nothing after it.
    auto released = committer(store);
    boundIndex(released)->load();  // published, then released at once
    const auto loaded = rememberedTree();
    ASSERT_TRUE(loaded);
    released->fileEvents(events);

    auto unpublished = committer(store);
    const auto index = boundIndex(unpublished);
    unpublished->fileEvents(events);
    EXPECT_FALSE(index->current());

    ASSERT_TRUE(rememberedTree());
    EXPECT_EQ(rememberedTree()->generatedAt(), loaded->generatedAt());
}

TEST_F(LegacyIndexCommitterTest, FileEventsHandTheIndexTreeToTheJournalOfItsRoot) {
    const base::Uuid first = bubble(library / "A");
    auto committer = this->committer(store);
    const auto index = boundIndex(committer);
    index->load();
    // Not in the published tree: a fresh scan would find it, the current tree does not.
    const base::Uuid later = bubble(library / "B");

    committer->fileEvents({eventFor(library / "B" / ".velto-id")});

    const std::optional<LibraryTree> remembered = rememberedTree();
    ASSERT_TRUE(remembered);
    const std::set<std::string> targets = uuids(*remembered);
    EXPECT_TRUE(targets.contains(first.uuidString()));
    EXPECT_FALSE(targets.contains(later.uuidString()));
}

TEST_F(LegacyIndexCommitterTest, SectionOperationsNeedTheCommittersOwnKey) {
    bubble(library / "A");
    const auto key = std::make_shared<SectionKey>();
    const SectionKey other;
    auto keyed = committer(store, key);
    EXPECT_EQ(keyed->scan(*key, 3).roots(), keyed->scan(3).roots());
    EXPECT_EQ(keyed->refresh(*key, keyed->scan(3), {}).roots(), keyed->scan(3).roots());

    auto keyless = committer(store);
    for (LegacyIndexCommitter* committer : {keyed.get(), keyless.get()}) {
        EXPECT_THROW(committer->scan(other, 3), std::logic_error);
        EXPECT_THROW(committer->refresh(other, committer->scan(3), {}), std::logic_error);
    }
    EXPECT_THROW(keyless->scan(*key, 3), std::logic_error);

    // Refused events are dropped: the journal is never reached.
    // (The refresh above left its own tree with the journal.)
    const auto index = boundIndex(keyed);
    index->load();
    const std::optional<LibraryTree> before = rememberedTree();
    keyed->fileEvents(other, {eventFor(library / "A" / "note.md")});
    EXPECT_EQ(rememberedTree(), before);
    keyed->fileEvents(*key, {eventFor(library / "A" / "note.md")});
    ASSERT_TRUE(rememberedTree());
    EXPECT_EQ(rememberedTree()->generatedAt(), index->current()->generatedAt());
}

TEST_F(LegacyIndexCommitterTest, BindingASecondOwnerStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto committer = this->committer(store);
    const auto index = boundIndex(committer);
    const LegacyIndexCommitter copy = *committer;
    EXPECT_DEATH(copy.bind(index), "bound twice");
}

// An OBJ folder below four plain folders: found with five levels of transparent folders,
// not with three.
TEST_F(LegacyIndexCommitterTest, TheMakerWiresAFolderSourceAndReadsAnyOtherDirectly) {
    const fs::path deep = library / "A" / "p1" / "p2" / "p3" / "p4" / "🔴深";
    bubble(library / "A");
    bubble(deep);
    velto::test::writeFile(deep / "_说明.md", "x");
    const auto countDeep = [&](const LibraryTree& tree) {
        int found = 0;
        for (const Bubble& bubble : tree.allBubbles())
            if (bubble.url() == deep) ++found;
        return found;
    };

    auto folder = source(store, 5);
    const auto wired = makeLibraryIndex(folder, std::nullopt, files);
    EXPECT_EQ(countDeep(wired->load()), 1);

    // A second store over the same package: the same folders behind a gate of its own.
    const auto other = makeStore();
    auto counting = std::make_shared<CountingSource>(source(other, 5));
    const auto direct = makeLibraryIndex(counting, std::nullopt, files);
    direct->reload();
    EXPECT_EQ(counting->reads, 1);
    // Scan depth 3 is the index's business only with a committer; this one reads the source.
    EXPECT_EQ(countDeep(*direct->current()), 1);

    // The folder index stands behind the source's gate; the other one has a gate of its own.
    folder->gate()->denyAccess(
        LibraryAccessFailure(library.string(), LibraryAccessFailure::Cause::permissions()));
    EXPECT_TRUE(velto::test::errorOf<LibraryAccessFailure>([&] { wired->reload(); }));
    EXPECT_EQ(countDeep(direct->reload()), 1);
    EXPECT_EQ(counting->reads, 1 + 1);
}

TEST_F(LegacyIndexCommitterTest, TheMakersScanDepthIsTheFolderSourcesTransparentDepth) {
    const fs::path deep = library / "A" / "p1" / "p2" / "p3" / "p4" / "🔴深";
    bubble(library / "A");
    bubble(deep);
    velto::test::writeFile(deep / "_说明.md", "x");
    for (const int depth : {3, 5}) {
        SCOPED_TRACE(depth);
        // A source whose own reads use depth 5 either way: only the committer's scans use
        // the index's scan depth.
        auto folder = source(store, depth);
        const auto index = makeLibraryIndex(folder, std::nullopt, files);
        int found = 0;
        for (const Bubble& bubble : index->reload().allBubbles())
            if (bubble.url() == deep) ++found;
        EXPECT_EQ(found, depth == 5 ? 1 : 0);
    }
}

}  // namespace
}  // namespace velto::core
