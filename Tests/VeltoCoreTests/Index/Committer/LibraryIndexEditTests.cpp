#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class LibraryIndexEditTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    LibraryIndexEditTest() {
        first = bubble(library / "A");
        index = store->libraryIndex(library, std::nullopt, false);
        editor = committer(store);
    }

    base::Uuid first;
    std::shared_ptr<LibraryIndex> index;
    std::shared_ptr<LegacyIndexCommitter> editor;
};

TEST_F(LibraryIndexEditTest, AnEditIsCommittedPublishedAndAnnounced) {
    index->load();
    auto trees = index->updates();
    auto contents = index->contentUpdates();
    const base::Uuid made = base::Uuid::random();

    const int value = index->edit(*editor, [&](EditorWorkspace& workspace) {
        EXPECT_EQ(workspace.tree().allBubbles().size(), 1u);
        workspace.propose(newBubble(library / "B", made));
        workspace.subtrees.insert(library / "B");
        workspace.content.insert(BubbleID("B"));
        return 42;
    });

    EXPECT_EQ(value, 42);
    EXPECT_TRUE(fs::is_regular_file(library / "B" / ".velto-id"));
    ASSERT_TRUE(index->current());
    EXPECT_EQ(index->current()->allBubbles().size(), 2u);
    const auto published = trees.next();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->allBubbles().size(), 2u);
    const auto announced = contents.next();
    ASSERT_TRUE(announced);
    ASSERT_EQ(announced->size(), 1u);
    EXPECT_EQ(index->current()->bubble(made)->id(), announced->front());
    EXPECT_FALSE(index->isBusy());
    EXPECT_EQ(index->fullScanCount(), 1);
}

TEST_F(LibraryIndexEditTest, AnEditWithoutAChangeCommitsNothingAndAnswersTheValue) {
    const std::string value =
        index->edit(*editor, [](EditorWorkspace&) { return std::string("无"); });
    EXPECT_EQ(value, "无");
    EXPECT_EQ(index->current()->allBubbles().size(), 1u);
}

TEST_F(LibraryIndexEditTest, ALibraryChangedUnderTheEditIsRescannedAndReported) {
    index->load();
    auto trees = index->updates();
    // Unknown to the index: no event was processed. The body finds out while composing.
    bubble(library / "C");

    const auto error = velto::test::errorOf<LibrarySessionError>([&] {
        index->edit(*editor,
                    [&](EditorWorkspace&) { throw LibrarySessionError::libraryChanged(); });
    });

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibrarySessionError::Kind::libraryChanged);
    EXPECT_FALSE(fs::exists(library / "B"));
    EXPECT_EQ(index->fullScanCount(), 2);
    const auto published = trees.next();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->allBubbles().size(), 2u);
    EXPECT_FALSE(index->isBusy());
}

// Each row leaves the body unrun, the busy flag free and the published tree as it was.
TEST_F(LibraryIndexEditTest, RefusedEditsRunNoBody) {
    struct Row {
        std::string name;
        std::function<void(LibraryIndex&, BubbleStore&)> arrange;
        std::function<bool(std::exception_ptr)> expected;
    };
    const auto is = [](auto check) {
        return [check](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& thrown) {
                return check(thrown);
            }
        };
    };
    const std::vector<Row> rows{
        {"retired", [](LibraryIndex& index, BubbleStore&) { index.retire(); },
         is([](const std::exception& e) {
             const auto* move = dynamic_cast<const LibraryMoveError*>(&e);
             return move && move->kind() == LibraryMoveError::Kind::recoveryRequired;
         })},
        {"denied",
         [](LibraryIndex&, BubbleStore& store) {
             store.gate()->denyAccess(
                 LibraryAccessFailure("/", LibraryAccessFailure::Cause::permissions()));
         },
         is([](const std::exception& e) {
             return dynamic_cast<const LibraryAccessFailure*>(&e) != nullptr;
         })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFixture fresh;
        fresh.bubble(fresh.library / "A");
        const auto freshIndex = fresh.store->libraryIndex(fresh.library, std::nullopt, false);
        const auto freshEditor = fresh.committer(fresh.store);
        freshIndex->load();
        row.arrange(*freshIndex, *fresh.store);
        bool ran = false;
        std::exception_ptr thrown;
        try {
            freshIndex->edit(*freshEditor, [&](EditorWorkspace&) { ran = true; });
        } catch (...) {
            thrown = std::current_exception();
        }
        ASSERT_TRUE(thrown);
        EXPECT_TRUE(row.expected(thrown));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(freshIndex->isBusy());
    }
}

TEST_F(LibraryIndexEditTest, ACancelledTaskCommitsNothing) {
    index->load();
    std::latch cancelled(1);
    bool ran = false;
    base::Task<std::exception_ptr> task([&]() -> std::exception_ptr {
        cancelled.wait();
        try {
            index->edit(*editor, [&](EditorWorkspace& workspace) {
                ran = true;
                workspace.propose(newBubble(library / "B", base::Uuid::random()));
            });
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    task.cancel();
    cancelled.count_down();
    const std::exception_ptr error = task.get();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), base::CancellationError);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(library / "B"));
    EXPECT_FALSE(index->isBusy());
}

TEST_F(LibraryIndexEditTest, TheBodysFailureReachesTheCallerWithNothingPublished) {
    index->load();
    auto trees = index->updates();
    EXPECT_THROW(
        index->edit(*editor, [](EditorWorkspace&) -> int { throw std::runtime_error("body"); }),
        std::runtime_error);
    EXPECT_FALSE(index->isBusy());
    EXPECT_EQ(index->current()->allBubbles().size(), 1u);
}

// A source whose read makes the gate deny access: the scan's publish is refused, so the
// load returns without a published tree.
class DenyingSource final : public LibrarySource {
public:
    DenyingSource(std::shared_ptr<LibrarySource> inner, std::shared_ptr<LibraryGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    LibraryTree readTree() override {
        LibraryTree tree = inner_->readTree();
        gate_->denyAccess(LibraryAccessFailure("/", LibraryAccessFailure::Cause::undetermined()));
        return tree;
    }

private:
    std::shared_ptr<LibrarySource> inner_;
    std::shared_ptr<LibraryGate> gate_;
};

TEST_F(LibraryIndexEditTest, NoPublishedTreeAfterTheLoadIsARootNotFoundOfTheFileSystemRoot) {
    auto gate = LibraryGate::create();
    auto denying = std::make_shared<DenyingSource>(source(store), gate);
    const auto direct = LibraryIndex::create(
        denying, std::nullopt, gate, nullptr, 3, base::ContinuousClock::shared(),
        std::make_shared<SystemFileEventSource>(files), nullptr, false, files);
    bool ran = false;
    const auto error = velto::test::errorOf<LibraryError>(
        [&] { direct->edit(*editor, [&](EditorWorkspace&) { ran = true; }); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibraryError::Kind::rootNotFound);
    EXPECT_EQ(error->url(), fs::path("/"));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(direct->isBusy());
}

}  // namespace
}  // namespace velto::core
