#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/RealPath.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::FaultInjectingFileSystem;
using velto::test::FsCall;
using velto::test::TempDir;
using velto::test::writeFile;

// The kernel's answers agree with the standard library's text-walking ones.
TEST(RealPath, AgreesWithTheStandardLibrary) {
    TempDir temp;
    const fs::path real = fs::canonical(temp.path());
    writeFile(temp / "folder" / "file", "x");
    fs::create_directory_symlink(temp / "folder", temp / "link");
    fs::create_symlink("folder/file", temp / "relative");
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    fs::create_symlink("loop", temp / "loop");
    FileSystem& files = *velto::test::realFileSystem();

    const fs::path existing[] = {
        temp.path(),
        temp / "folder",
        temp / "link" / "file",
        temp / "relative",
        temp / "link" / ".." / "link",
        temp / "folder" / "." / "file",
    };
    for (const fs::path& path : existing) {
        SCOPED_TRACE(path);
        auto canonical = canonicalPath(files, path);
        ASSERT_TRUE(canonical.has_value()) << canonical.error();
        EXPECT_EQ(*canonical, fs::canonical(path));
        EXPECT_EQ(weaklyCanonicalPath(files, path), fs::weakly_canonical(path));
    }
    EXPECT_EQ(canonicalPath(files, temp / "link" / "file"), real / "folder" / "file");

    const fs::path missing[] = {
        temp / "gone",     temp / "link" / "new" / "deeper",   temp / "link" / "new" / ".." / "x",
        temp / "dangling", temp / "folder" / "file" / "below", temp / "link" / "trailing/",
    };
    for (const fs::path& path : missing) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(canonicalPath(files, path).has_value());
        EXPECT_EQ(weaklyCanonicalPath(files, path), fs::weakly_canonical(path));
    }
    EXPECT_EQ(canonicalPath(files, temp / "gone").error(), -ENOENT);
    EXPECT_EQ(canonicalPath(files, temp / "loop").error(), -ELOOP);
    EXPECT_EQ(weaklyCanonicalPath(files, temp / "loop").error(), -ELOOP);
    EXPECT_EQ(weaklyCanonicalPath(files, "no-such-first/x"), fs::path("no-such-first/x"));
}

TEST(RealPath, RelativePathsStartAtTheCurrentFolder) {
    TempDir temp;
    writeFile(temp / "folder" / "file", "x");
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    FileSystem& files = *velto::test::realFileSystem();
    auto canonical = canonicalPath(files, "folder/file");
    auto weakly = weaklyCanonicalPath(files, "folder/new");
    fs::current_path(previous);
    EXPECT_EQ(canonical, fs::canonical(temp / "folder" / "file"));
    EXPECT_EQ(weakly, fs::canonical(temp / "folder") / "new");
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The look-ups go through the given file system, and its failures are the answer.
TEST(RealPath, AsksTheGivenFileSystem) {
    TempDir temp;
    writeFile(temp / "folder" / "file", "x");
    const auto before = openDescriptors();
    FaultInjectingFileSystem files([](const velto::test::FsCallInfo& call) -> long {
        return call.call == FsCall::readlinkat ? -EACCES : 0;
    });
    EXPECT_EQ(canonicalPath(files, temp / "folder" / "file").error(), -EACCES);
    EXPECT_EQ(weaklyCanonicalPath(files, temp / "folder" / "new").error(), -EACCES);
    EXPECT_GT(files.count(FsCall::openat), 0);
    EXPECT_EQ(openDescriptors(), before) << "a descriptor was left open";
}

}  // namespace
}  // namespace velto::storage
