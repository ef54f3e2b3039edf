#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../Index/LibraryIndexTestSupport.hpp"
#include "../../Store/Operations/StoreFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Startup/LibraryStartup.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Settings/SettingsStore.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class LibraryStartupTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    LibraryStartupTest() { resetStore(makeStore(false)); }

    void resetStore(std::shared_ptr<BubbleStore> made) {
        store = std::move(made);
        index = store->libraryIndex(library, std::nullopt, /*deferRecovery=*/true);
        settings =
            std::make_unique<SettingsStore>(dir / "settings.json", store->gate(), environment());
    }
    fs::path lockFile() const {
        return layout.journal(storage::LibraryRoot::resolve(*files, library)) / ".lock";
    }
    LibraryTree reconcile(const LibraryStartup::InstallBuiltins& install) {
        return LibraryStartup::reconcile(library, *index, *settings, store, install);
    }

    std::shared_ptr<LibraryIndex> index;
    std::unique_ptr<SettingsStore> settings;
};

// The built-in content is installed with the journal prepared and inside the one
// "reconcile" lease, before the tree is read; the tree read afterwards is the index's.
TEST_F(LibraryStartupTest, ReconcileRunsItsStepsInOrder) {
    bubble(library / "A");
    bubble(library / "A" / "B");
    std::vector<std::string> seen;
    const LibraryTree tree = reconcile(
        [&](const fs::path& root, SettingsStore& given, const std::shared_ptr<BubbleStore>& with) {
            EXPECT_EQ(root, library);
            EXPECT_EQ(&given, settings.get());
            EXPECT_EQ(with, store);
            if (fs::exists(lockFile())) seen.push_back("journal prepared");
            if (!index->current()) seen.push_back("no tree yet");
            const LibraryGateSnapshot snapshot = store->gate()->snapshot();
        for (const auto& lease : snapshot.transactions())
                seen.push_back("lease " + lease.label());
        });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"journal prepared", "no tree yet", "lease reconcile"}));
    EXPECT_EQ(tree.allBubbles().size(), 2u);
    EXPECT_TRUE(tree.warnings().empty());
    ASSERT_TRUE(index->current());
    EXPECT_EQ(index->current()->roots(), tree.roots());
    EXPECT_EQ(store->gate()->snapshot().transactions().size(), 0u);
}

TEST_F(LibraryStartupTest, TheApplicationsInstallationFindsNothingToInstall) {
    bubble(library / "A");
    const LibraryTree tree = LibraryStartup::reconcile(library, *index, *settings, store);
    EXPECT_EQ(tree.allBubbles().size(), 1u);
    EXPECT_TRUE(tree.warnings().empty());
}

TEST_F(LibraryStartupTest, AFailedBuiltinCheckIsTheLastWarningAndSubscribersSeeIt) {
    bubble(library / "A");
    auto updates = index->updates();
    const LibraryTree tree =
        reconcile([&](const fs::path&, SettingsStore&, const std::shared_ptr<BubbleStore>&) {
            throw BubbleStoreError::invalidPath(library / "x");
        });
    ASSERT_FALSE(tree.warnings().empty());
    EXPECT_EQ(tree.warnings().back(),
              LibraryWarning(library, "内置检查未完成：这个位置无法使用，请选择库内的普通文件夹"));
    EXPECT_EQ(tree.allBubbles().size(), 1u);
    // The read publishes the tree first; the warned tree follows it.
    std::optional<LibraryTree> last;
    while (auto next = indextest::nextWithin(updates)) {
        last = std::move(*next);
        if (!last->warnings().empty()) break;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->warnings(), tree.warnings());
    EXPECT_EQ(index->current()->warnings(), tree.warnings());
}

// A cancellation ends the opening, whether the installation reports it or the task was
// cancelled while it ran: never the warning.
TEST_F(LibraryStartupTest, ACancelledInstallationEndsWithCancellationNeverTheWarning) {
    bubble(library / "A");
    EXPECT_THROW(
        reconcile([](const fs::path&, SettingsStore&, const std::shared_ptr<BubbleStore>&) {
            throw base::CancellationError();
        }),
        base::CancellationError);

    std::atomic<bool> installing = false;
    base::Task<LibraryTree> opening([&] {
        return reconcile([&](const fs::path&, SettingsStore&, const std::shared_ptr<BubbleStore>&) {
            installing = true;
            while (!base::TaskBase::isCancelled())
                std::this_thread::yield();
            throw BubbleStoreError::invalidPath(library);
        });
    });
    while (!installing)
        std::this_thread::yield();
    opening.cancel();
    EXPECT_THROW(opening.get(), base::CancellationError);
    EXPECT_FALSE(index->current());
}

TEST_F(LibraryStartupTest, AMissingRootIsRootNotFoundAndLeavesTheIndexAlone) {
    fs::remove_all(library);
    const auto read =
        velto::test::errorOf<LibraryError>([&] { LibraryStartup::readRoot(*files, library); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind(), LibraryError::Kind::rootNotFound);

    bool installed = false;
    const auto error = velto::test::errorOf<LibraryError>([&] {
        reconcile([&](const fs::path&, SettingsStore&, const std::shared_ptr<BubbleStore>&) {
            installed = true;
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibraryError::Kind::rootNotFound);
    EXPECT_EQ(error->url(), library);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(store->gate()->snapshot().accessFailure());
    EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(LibraryStartupTest, AFileAsRootIsUnreadable) {
    fs::remove_all(library);
    velto::test::writeFile(library, "a file");
    const auto error = velto::test::errorOf<LibraryError>([&] { reconcile({}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LibraryError::Kind::unreadable);
    EXPECT_FALSE(store->gate()->snapshot().accessFailure());
}

// A root the system refuses to list (a security module's EPERM): the index is invalidated
// and the gate refuses the library from then on; nothing was prepared.
TEST_F(LibraryStartupTest, ARefusedRootInvalidatesTheIndexAndPreparesNoJournal) {
    bubble(library / "A");
    const std::string resolved = storage::LibraryRoot::resolve(*files, library).url().native();
    auto faulty = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [resolved, given = library.native()](const velto::test::FsCallInfo& call) -> long {
            const bool root = call.path == resolved || call.path == given;
            return call.call == velto::test::FsCall::openat && root ? -EPERM : 0;
        });
    files = faulty;
    resetStore(makeStore());

    const auto error = velto::test::errorOf<LibraryAccessFailure>([&] { reconcile({}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(store->gate()->snapshot().accessFailure(), error);
    EXPECT_FALSE(fs::exists(lockFile()));
    EXPECT_TRUE(velto::test::errorOf<LibraryAccessFailure>([&] { store->gate()->admit("later"); }));
}

// A folder whose permissions refuse a user who is not its owner.
TEST_F(LibraryStartupTest, ARootWithoutPermissionsInvalidatesTheIndexAndPreparesNoJournal) {
    bubble(library / "A");
    ::chmod(dir.c_str(), 0755);
    ::chmod(library.c_str(), 0000);
    const int status = velto::test::runUnprivileged([&]() -> int {
        try {
            reconcile({});
            return 2;
        } catch (const LibraryAccessFailure& failure) {
            if (failure.cause().kind() != LibraryAccessFailure::Cause::Kind::permissions) return 3;
            if (store->gate()->snapshot().accessFailure() != failure) return 4;
        } catch (...) {
            return 5;
        }
        return fs::exists(lockFile()) ? 6 : 0;
    });
    ::chmod(library.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core
