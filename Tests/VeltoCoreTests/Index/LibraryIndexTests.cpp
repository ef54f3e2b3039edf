#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoCoreTests/Index/LibraryIndexTestSupport.hpp"

namespace velto::core::indextests {
namespace {

namespace fs = std::filesystem;
using indextest::LibraryFixture;
using indextest::nextWithin;

std::vector<std::string> rawIDs(const std::vector<BubbleID>& ids) {
    std::vector<std::string> result;
    for (const BubbleID& id : ids)
        result.push_back(id.rawValue());
    return result;
}

std::vector<std::string> rootIDs(const LibraryTree& tree) {
    std::vector<std::string> result;
    for (const Bubble& bubble : tree.roots())
        result.push_back(bubble.id().rawValue());
    return result;
}

TEST(LibraryIndexTest, LoadScansOnceAndPublishesTheTreeAndItsDifference) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    library.bubble(library.library() / "Beta");
    auto committer = library.committer();
    auto index = library.index(committer);
    auto trees = index->updates();
    auto deltas = index->deltas();

    const LibraryTree loaded = index->load();
    EXPECT_EQ(rootIDs(loaded), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(index->fullScanCount(), 1);
    EXPECT_EQ(committer->scans.load(), 1);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(*index->current(), loaded);

    const auto published = nextWithin(trees);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, loaded);
    const auto delta = nextWithin(deltas);
    ASSERT_TRUE(delta);
    EXPECT_EQ(rawIDs(delta->inserted()), (std::vector<std::string>{"Alpha", "Beta"}));

    // The published tree answers from now on.
    EXPECT_EQ(index->load(), loaded);
    EXPECT_EQ(index->fullScanCount(), 1);
    // Every lease of the scan has ended.
    EXPECT_TRUE(library.gate()->snapshot().transactions().empty());
    EXPECT_FALSE(index->isBusy());
}

// What a batch costs, by what the plan finds in it.
TEST(LibraryIndexTest, ABatchIsCarriedOutAsItsPlanAsks) {
    struct Case {
        std::string name;
        bool withCommitter;
        // The events, given the library folder; files are made before.
        std::function<std::vector<LibraryFileEvent>(LibraryFixture&)> events;
        int fullScans;
        int subtreeScans;
        std::vector<std::string> content;
    };
    const std::vector<Case> cases{
        {"content only",
         true,
         [](LibraryFixture& l) {
             test::writeFile(l.library() / "Alpha" / "notes.txt", "x");
             return std::vector<LibraryFileEvent>{
                 {l.library() / "Alpha" / "notes.txt", false, false, false}};
         },
         0,
         0,
         {"Alpha"}},
        {"new Bubble, committer",
         true,
         [](LibraryFixture& l) {
             l.bubble(l.library() / "Alpha" / "Child");
             return std::vector<LibraryFileEvent>{
                 {l.library() / "Alpha" / "Child", true, false, true}};
         },
         0,
         1,
         {}},
        {"new Bubble, source only",
         false,
         [](LibraryFixture& l) {
             l.bubble(l.library() / "Alpha" / "Child");
             return std::vector<LibraryFileEvent>{
                 {l.library() / "Alpha" / "Child", true, false, true}};
         },
         1,
         0,
         {}},
        {"lost track",
         true,
         [](LibraryFixture& l) {
             return std::vector<LibraryFileEvent>{{l.library(), true, true, true}};
         },
         1,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryFixture library;
        library.bubble(library.library() / "Alpha");
        auto committer = library.committer();
        auto index = library.index(c.withCommitter ? committer : nullptr);
        index->load();
        auto trees = index->updates();
        auto contents = index->contentUpdates();
        const std::vector<LibraryFileEvent> events = c.events(library);

        index->process(events);

        EXPECT_EQ(index->fullScanCount(), 1 + c.fullScans);
        EXPECT_EQ(index->subtreeScanCount(), c.subtreeScans);
        // A rescan that finds what was there already wakes no tree subscriber.
        if (c.fullScans + c.subtreeScans > 0 && c.name != "lost track") {
            const auto tree = nextWithin(trees);
            ASSERT_TRUE(tree);
            EXPECT_TRUE(tree->bubble(BubbleID("Alpha/Child")));
        }
        if (!c.content.empty()) {
            const auto changed = nextWithin(contents);
            ASSERT_TRUE(changed);
            EXPECT_EQ(rawIDs(*changed), c.content);
        }
        if (c.withCommitter) {
            EXPECT_EQ(committer->batches(), (std::vector<std::size_t>{events.size()}));
        }
        EXPECT_FALSE(index->isBusy());
    }
}

TEST(LibraryIndexTest, AnUnchangedTreeWakesTreeSubscribersOnlyWhenAskedAndNeverDeltas) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto index = library.index(library.committer());
    const LibraryTree loaded = index->load();
    auto trees = index->updates();
    auto deltas = index->deltas();
    // Only the scan time differs.
    const LibraryTree rescanned(loaded.rootURL(), loaded.roots(),
                                loaded.generatedAt() + std::chrono::seconds(5), loaded.warnings());

    index->publish(rescanned, false);
    index->publish(rescanned, true);
    index->retire();

    const auto first = trees.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generatedAt(), rescanned.generatedAt());
    EXPECT_FALSE(trees.next());
    EXPECT_FALSE(deltas.next());
}

TEST(LibraryIndexTest, RetireEndsTheStreamsAndLaterScansFail) {
    LibraryFixture library;
    library.bubble(library.library() / "Alpha");
    auto committer = library.committer();
    auto index = library.index(committer);
    index->load();
    auto trees = index->updates();
    auto deltas = index->deltas();
    auto contents = index->contentUpdates();

    index->retire();

    EXPECT_FALSE(trees.next());
    EXPECT_FALSE(deltas.next());
    EXPECT_FALSE(contents.next());
    EXPECT_THROW(index->reload(), LibraryMoveError);
    // A batch is dropped quietly; the last tree stays.
    library.bubble(library.library() / "Beta");
    index->process({{library.library() / "Beta", true, false, true}});
    EXPECT_EQ(index->fullScanCount(), 1);
    EXPECT_EQ(index->subtreeScanCount(), 0);
    ASSERT_TRUE(index->current());
    EXPECT_EQ(rootIDs(*index->current()), (std::vector<std::string>{"Alpha"}));
    // A late subscriber gets the end at once.
    auto late = index->updates();
    EXPECT_FALSE(late.next());
    // Background work is admitted and then does nothing.
    index->processInBackground({{library.library() / "Beta", true, true, true}});
    EXPECT_EQ(index->fullScanCount(), 1);
    EXPECT_TRUE(library.gate()->snapshot().transactions().empty());
}

TEST(LibraryIndexTest, AnInaccessibleLibraryFolderMakesTheGateRefuseWithTheAccessFailure) {
    // As root the permission bits alone stop nothing: the file system refuses the folder as
    // the kernel would refuse an ordinary user.
    auto files = std::make_shared<test::FaultInjectingFileSystem>();
    LibraryFixture library(files);
    library.bubble(library.library() / "Alpha");
    auto index = library.index(library.committer());
    index->load();
    auto trees = index->updates();

    const std::string folder = library.library().string();
    const std::string name = library.library().filename().string();
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    files->setHook([&](const test::FsCallInfo& call) -> long {
        const bool opening =
            call.call == test::FsCall::openat2 || call.call == test::FsCall::openat;
        // "." is the folder itself, opened below a descriptor the store holds of it.
        if (opening && (call.path == folder || call.path == name || call.path == "."))
            return -EACCES;
        return 0;
    });

    EXPECT_THROW(index->reload(), LibraryError);

    const auto failure = library.gate()->snapshot().accessFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->root(), folder);
    EXPECT_EQ(failure->cause().kind(), LibraryAccessFailure::Cause::Kind::permissions);
    EXPECT_FALSE(index->current());
    EXPECT_THROW(index->load(), LibraryAccessFailure);
    EXPECT_THROW(library.gate()->admit("anything"), LibraryAccessFailure);
    // Publishing changes nothing now; the stream stays open.
    index->publish(LibraryTree(library.library(), {}, {}, {}), true);
    EXPECT_FALSE(index->current());
    EXPECT_FALSE(nextWithin(trees, std::chrono::milliseconds(50)));

    files->setHook({});
    ::chmod(folder.c_str(), 0755);
}

TEST(LibraryIndexTest, AScanFailureOfAReadableFolderKeepsTheTree) {
    auto files = std::make_shared<test::FaultInjectingFileSystem>();
    LibraryFixture library(files);
    library.bubble(library.library() / "Alpha");
    auto index = library.index(library.committer());
    const LibraryTree loaded = index->load();
    // A Bubble folder fails to open; the library folder itself lists fine.
    files->setHook([](const test::FsCallInfo& call) -> long {
        const bool opening =
            call.call == test::FsCall::openat2 || call.call == test::FsCall::openat;
        return opening && call.path.ends_with("Alpha") ? -EIO : 0;
    });

    EXPECT_THROW(index->reload(), LibraryError);
    files->setHook({});

    EXPECT_FALSE(library.gate()->snapshot().accessFailure());
    EXPECT_EQ(index->current(), std::optional<LibraryTree>(loaded));
    EXPECT_NE(index->lastError(), nullptr);
    // The next scan succeeds and clears the error.
    index->reload();
    EXPECT_EQ(index->lastError(), nullptr);
}

TEST(LibraryIndexTest, ARenamedBubbleReachesTheDeltaStream) {
    LibraryFixture library;
    const base::Uuid alpha = library.bubble(library.library() / "Alpha");
    library.bubble(library.library() / "Beta");
    auto index = library.index(library.committer());
    std::mutex mutex;
    std::vector<fs::path> seen;
    index->setWatchObserver([&](const LibraryIndex::WatchBoundary& boundary) {
        if (boundary.kind != LibraryIndex::WatchBoundary::Kind::callback) return;
        std::lock_guard lock(mutex);
        for (const LibraryFileEvent& event : boundary.events)
            seen.push_back(event.url);
    });
    index->load();
    index->startWatching(library.library());
    auto deltas = index->deltas();

    fs::rename(library.library() / "Alpha", library.library() / "Gamma");
    ASSERT_TRUE(indextest::eventually([&] {
        std::lock_guard lock(mutex);
        return std::ranges::count(seen, library.library() / "Gamma") > 0;
    }));
    library.closeWindow();

    const auto delta = nextWithin(deltas);
    ASSERT_TRUE(delta);
    const auto renamed = rawIDs(delta->renamed());
    EXPECT_NE(std::ranges::find(renamed, "Gamma"), renamed.end());
    const auto gamma = delta->tree().bubble(BubbleID("Gamma"));
    ASSERT_TRUE(gamma);
    EXPECT_EQ(gamma->uuid(), alpha);
    EXPECT_FALSE(delta->tree().bubble(BubbleID("Alpha")));
    EXPECT_EQ(index->lastError(), nullptr);
    index->stopWatching();
}

}  // namespace
}  // namespace velto::core::indextests
