#include "VeltoCore/Store/StoreFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

TEST(StoreFiles, HoldsThePackageOpenAsATrustedRoot) {
    test::TempDir dir;
    fs::create_directories(dir / "pkg" / "bubbles");
    const StoreLayout layout{dir / "pkg" / "bubbles"};
    {
        const StoreFiles store =
            StoreFiles::open(layout, storage::StorageEnvironment::system(test::realFileSystem()));
        EXPECT_EQ(store.root(), dir / "pkg" / "bubbles");
        EXPECT_EQ(store.layout(), layout);
        EXPECT_EQ(store.environment().fileSystem, test::realFileSystem());
        const auto library = storage::LibraryRoot::resolve(*test::realFileSystem(), dir / "lib");
        EXPECT_EQ(store.libraryFile(library), layout.libraryFile(library));

        const auto base = storage::PathGuard::trustedBase((dir / "pkg" / "libraries").native());
        ASSERT_TRUE(base);
        EXPECT_EQ(base->root->spelled(), (dir / "pkg").native());
        EXPECT_EQ(base->relative, "libraries");
    }
    // The root is held as long as the store's file access lives, and no longer.
    EXPECT_FALSE(storage::PathGuard::trustedBase((dir / "pkg" / "libraries").native()));
}

TEST(StoreFiles, AMissingPackageCannotBeOpened) {
    test::TempDir dir;
    try {
        StoreFiles::open(StoreLayout{dir / "pkg" / "bubbles"},
                         storage::StorageEnvironment::system(test::realFileSystem()));
        FAIL() << "opened";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
        EXPECT_EQ(error.url(), dir / "pkg");
        EXPECT_THROW(std::rethrow_exception(error.underlying()), storage::StorageError);
    }
}

}  // namespace
}  // namespace velto::core
