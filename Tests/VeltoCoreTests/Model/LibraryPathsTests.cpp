#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Model/LibraryPaths.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

using velto::test::ScopedEnv;

TEST(LibraryPaths, SupportDirectoryChoices) {
    EXPECT_EQ(LibraryPaths::supportDirectory("/tmp/a/../b", "/home/u/.local/share"),
              fs::path("/tmp/b"));
    EXPECT_EQ(LibraryPaths::supportDirectory("", "/home/u/.local/share"),
              fs::path("/home/u/.local/share/Velto"));
    EXPECT_EQ(LibraryPaths::supportDirectory(std::nullopt, "/d"), fs::path("/d/Velto"));
    EXPECT_EQ(LibraryPaths::supportDirectory("rel/x", "/d"), fs::current_path() / "rel/x");
}

TEST(LibraryPaths, AppSupportCreatesTheFolderBelowTheDataHome) {
    velto::test::TempDir dir;
    ScopedEnv root("VELTO_SUPPORT_ROOT", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    fs::path folder = LibraryPaths::appSupport();
    EXPECT_EQ(folder, dir / "data" / "Velto");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(LibraryPaths::appSupport(), folder) << "an existing folder is fine";

    ScopedEnv override("VELTO_SUPPORT_ROOT", (dir / "custom/x/../support").c_str());
    EXPECT_EQ(LibraryPaths::appSupport(), dir / "custom/support");
}

// The support folder is reached through the user's own links (here a linked home folder):
// writes in it work, a link inside it is still refused, and a support folder that was
// removed and made again is the one written to.
TEST(LibraryPaths, AppSupportIsATrustedRoot) {
    velto::test::TempDir dir;
    fs::create_directories(dir / "real" / "data");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "real", dir / "home");
    ScopedEnv root("VELTO_SUPPORT_ROOT", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (dir / "home" / "data").c_str());
    const storage::AtomicFile files(
        storage::StorageEnvironment::system(velto::test::realFileSystem()));

    const fs::path folder = LibraryPaths::appSupport();
    EXPECT_EQ(folder, dir / "home" / "data" / "Velto");
    files.write("a", folder / "a.json", storage::Durability::visible);
    EXPECT_EQ(velto::test::readFile(dir / "real" / "data" / "Velto" / "a.json"), "a");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "data" / "Velto" / "planted");
    EXPECT_THROW(files.write("p", folder / "planted" / "p.json", storage::Durability::visible),
                 storage::StorageError);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    fs::remove_all(dir / "real" / "data" / "Velto");
    EXPECT_EQ(LibraryPaths::appSupport(), folder);
    files.write("b", folder / "b.json", storage::Durability::visible);
    EXPECT_EQ(velto::test::readFile(dir / "real" / "data" / "Velto" / "b.json"), "b");
}

TEST(LibraryPaths, AppSupportFailsAsUnwritable) {
    velto::test::TempDir dir;
    velto::test::writeFile(dir / "file", "x");
    ScopedEnv root("VELTO_SUPPORT_ROOT", (dir / "file" / "support").c_str());
    try {
        LibraryPaths::appSupport();
        FAIL() << "should fail";
    } catch (const LibraryError& error) {
        EXPECT_EQ(error.kind(), LibraryError::Kind::unwritable);
        EXPECT_EQ(error.url(), dir / "file" / "support");
        EXPECT_EQ(
            error.userMessage().rfind("无法写入 " + (dir / "file" / "support").native() + "：", 0),
            0u);
    }
}

TEST(LibraryError, UserTexts) {
    auto cause = std::make_exception_ptr(
        base::FileError::fromErrno(EACCES, base::FileOperation::read, "/x"));
    struct Case {
        LibraryError error;
        std::string prefix;
        bool hasCause;
    };
    const Case cases[] = {
        {LibraryError::unsupportedRoot("/"), "不能把磁盘根目录用作库，请选择一个文件夹", false},
        {LibraryError::rootNotFound("/lib"), "库根不存在或不是文件夹：/lib", false},
        {LibraryError::unreadable("/lib/a", cause), "无法读取 /lib/a：", true},
        {LibraryError::badMeta("/lib/m", cause), "设置无效 /lib/m：", true},
        {LibraryError::unwritable("/lib/w", cause), "无法写入 /lib/w：", true},
        {LibraryError::watchingFailed("/lib"), "无法监听文件夹：/lib", false},
    };
    for (const Case& c : cases) {
        std::string message = c.error.userMessage();
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        if (c.hasCause) {
            EXPECT_EQ(message, c.prefix + c.error.underlyingDescription());
            EXPECT_FALSE(c.error.underlyingDescription().empty());
        } else {
            EXPECT_EQ(message, c.prefix);
        }
    }
}

}  // namespace
}  // namespace velto::core
