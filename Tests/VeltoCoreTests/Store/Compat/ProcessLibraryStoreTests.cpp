#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Compat/ProcessLibraryStore.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// The compatibility store is built with the library registry, which does not exist yet: this
// one answers from its own layout and counts what is forwarded to it.
class RecordingCompatStore final : public CompatBubbleStore {
public:
    explicit RecordingCompatStore(StoreLayout layout) : layout_(std::move(layout)) {}

    std::shared_ptr<LibraryGate> gate() const override { return gate_; }
    const StoreLayout& layout() const override { return layout_; }
    std::shared_ptr<LibraryIndex> libraryIndex(const fs::path& root, std::optional<fs::path>,
                                               bool) override {
        lastRoot = root;
        return nullptr;
    }
    LibraryHealthReport runHealthCheck(const fs::path& root, bool force) override {
        lastRoot = root;
        LibraryHealthReport report;
        report.summary.reportFile = force ? "forced" : "unforced";
        return report;
    }
    std::optional<BubbleOrigin> origin(const base::Uuid&) override {
        return BubbleOrigin{.name = "compat"};
    }

    fs::path lastRoot;

private:
    StoreLayout layout_;
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
};

class ProcessLibraryStoreTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    template <class F>
    void withStore(F&& body) {
        BubbleStore::contextualStore().withValue(store, std::forward<F>(body));
    }
};

TEST_F(ProcessLibraryStoreTest, WithoutACompatibilityStoreEveryMemberIsTheBubbleStores) {
    withStore([&] {
        EXPECT_EQ(BubbleStore::shared(), store);
        EXPECT_EQ(ProcessLibraryStore::modern(), nullptr);
        EXPECT_EQ(ProcessLibraryStore::gate(), store->gate());
        const auto current = ProcessLibraryStore::current();
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<BubbleStore>>(current));
        EXPECT_EQ(std::get<std::shared_ptr<BubbleStore>>(current), store);

        const base::Uuid uuid = base::Uuid::random();
        const fs::path folder = ProcessLibraryStore::directory(uuid);
        EXPECT_EQ(folder.string(), (layout.internalRoot / uuid.lowercaseString()).string() + "/");
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(ProcessLibraryStore::origin(uuid), std::nullopt);
        velto::test::writeFile(layout.origin(uuid),
                               BubbleOrigin{.name = "A", .lastSeen = {}}.compactJson());
        EXPECT_EQ(ProcessLibraryStore::origin(uuid)->name, "A");
        EXPECT_EQ(ProcessLibraryStore::libraryBoards(library), layout.libraryBoards(library));
        EXPECT_EQ(ProcessLibraryStore::libraryIndex(library, std::nullopt, true),
                  store->libraryIndex(library, std::nullopt, true));
    });
}

TEST_F(ProcessLibraryStoreTest, AHealthCheckWithoutForceIsUnforced) {
    withStore([&] {
        const LibraryHealthReport first = ProcessLibraryStore::runHealthCheck(library, true);
        velto::test::writeFile(store->journal(library)->location() / "history" / "A.json", "{}");
        EXPECT_EQ(ProcessLibraryStore::runHealthCheck(library), first);
        EXPECT_EQ(ProcessLibraryStore::runHealthCheck(library, true).summary.history, 1);
    });
}

TEST_F(ProcessLibraryStoreTest, ABoundCompatibilityStoreIsResolvedFirst) {
    const StoreLayout other{dir / "compat" / "storage"};
    const auto compat = std::make_shared<RecordingCompatStore>(other);
    withStore([&] {
        CompatBubbleStore::contextualStore().withValue(compat, [&] {
            EXPECT_EQ(ProcessLibraryStore::modern(), compat);
            EXPECT_EQ(ProcessLibraryStore::gate(), compat->gate());
            const auto current = ProcessLibraryStore::current();
            ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CompatBubbleStore>>(current));
            const base::Uuid uuid = base::Uuid::random();
            EXPECT_EQ(ProcessLibraryStore::directory(uuid).string(),
                      (other.internalRoot / uuid.lowercaseString()).string() + "/");
            EXPECT_EQ(ProcessLibraryStore::libraryBoards(library), other.libraryBoards(library));
            EXPECT_EQ(ProcessLibraryStore::origin(uuid)->name, "compat");
            EXPECT_EQ(ProcessLibraryStore::runHealthCheck(library).summary.reportFile, "unforced");
            EXPECT_EQ(compat->lastRoot, library);
        });
        // The binding ends with its scope.
        EXPECT_EQ(ProcessLibraryStore::modern(), nullptr);
    });
}

// Installs change the process for good: each runs in a child process.
TEST_F(ProcessLibraryStoreTest, AnInstallAfterAFailedOneIsAllowedAndASecondStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto compat = std::make_shared<RecordingCompatStore>(layout);
    EXPECT_EXIT(
        {
            try {
                ProcessLibraryStore::installModern<int>(
                    []() -> std::pair<int, std::shared_ptr<CompatBubbleStore>> {
                        throw std::runtime_error("not ready");
                    });
                std::exit(2);
            } catch (const std::runtime_error&) {
            }
            if (ProcessLibraryStore::modern()) std::exit(3);
            const int answer = ProcessLibraryStore::installModern<int>([&] {
                // While it is prepared, nobody sees it.
                return std::pair<int, std::shared_ptr<CompatBubbleStore>>(
                    ProcessLibraryStore::modern() ? -1 : 7, compat);
            });
            const bool installed = answer == 7 && ProcessLibraryStore::modern() == compat &&
                                   CompatBubbleStore::installed() == compat;
            std::exit(installed ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    const auto installTwice = [&] {
        const auto make = [&] {
            return std::pair<int, std::shared_ptr<CompatBubbleStore>>(1, compat);
        };
        ProcessLibraryStore::installModern<int>(make);
        ProcessLibraryStore::installModern<int>(make);
    };
    EXPECT_DEATH(installTwice(), "installed twice");
}

TEST_F(ProcessLibraryStoreTest, NoInstalledStoreStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ProcessLibraryStore::gate(), "no Bubble store was installed");
    EXPECT_EXIT(
        {
            BubbleStore::install(store);
            std::exit(ProcessLibraryStore::gate() == store->gate() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::core
