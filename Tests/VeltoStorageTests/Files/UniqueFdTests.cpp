#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <utility>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {
namespace {

using velto::test::FaultInjectingFileSystem;
using velto::test::FsCall;

// A descriptor opened through a file system is closed through it, exactly once.
TEST(UniqueFd, ClosesThroughItsFileSystemOnce) {
    velto::test::TempDir temp;
    FaultInjectingFileSystem system;
    auto open = [&] {
        return system.openat(AT_FDCWD, temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    };
    {
        UniqueFd first(system, open());
        UniqueFd moved(std::move(first));
        EXPECT_FALSE(first.valid());
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.valid());
        EXPECT_EQ(system.count(FsCall::close), 0);
    }
    EXPECT_EQ(system.count(FsCall::close), 1);

    UniqueFd replaced(system, open());
    replaced.reset(open());
    EXPECT_EQ(system.count(FsCall::close), 2);
    const int released = replaced.release();
    EXPECT_EQ(system.close(released), 0);
    EXPECT_EQ(system.count(FsCall::close), 3);
}

// What the storage layer opens through a file system it also closes through it: folder
// handles, and trusted roots when their last handle goes.
TEST(UniqueFd, HandlesAndRootsCloseThroughTheirFileSystem) {
    velto::test::TempDir temp;
    auto system = std::make_shared<FaultInjectingFileSystem>();
    {
        auto parent = DirectoryHandle::openParent(*system, temp / "item");
        auto folder = DirectoryHandle::open(*system, temp.path());
        ASSERT_TRUE(parent.has_value());
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(system->count(FsCall::close), 0);
    }
    EXPECT_EQ(system->count(FsCall::close), 2);

    auto root = PathGuard::openRoot(system, temp.path());
    const int closedBefore = system->count(FsCall::close);
    root.reset();
    EXPECT_EQ(system->count(FsCall::close), closedBefore + 1);
}

}  // namespace
}  // namespace velto::storage
