#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

using velto::test::ScopedEnv;

storage::StorageEnvironment supportEnvironment() {
    return storage::StorageEnvironment::system(velto::test::realFileSystem());
}

TEST(LibraryPaths, SupportDirectoryChoices) {
    EXPECT_EQ(LibraryPaths::supportDirectory("/tmp/a/../b", "/home/u/.local/share"),
              fs::path("/tmp/b"));
    EXPECT_EQ(LibraryPaths::supportDirectory("", "/home/u/.local/share"),
              fs::path("/home/u/.local/share/Velto"));
    EXPECT_EQ(LibraryPaths::supportDirectory(std::nullopt, "/d"), fs::path("/d/Velto"));
    EXPECT_EQ(LibraryPaths::supportDirectory("rel/x", "/d"), fs::current_path() / "rel/x");
}

TEST(LibraryPaths, SupportDirectoryOfAnEnvironment) {
    struct Case {
        base::Environment environment;
        fs::path expected;
    };
    const Case cases[] = {
        {{}, "/home/u/.local/share/Velto"},
        {{{"VELTO_SUPPORT_ROOT", ""}}, "/home/u/.local/share/Velto"},
        {{{"VELTO_SUPPORT_ROOT", "/tmp/a/../b"}}, "/tmp/b"},
        {{{"VELTO_SUPPORT_ROOT", "/s"}, {"XDG_DATA_HOME", "/d"}}, "/s"},
        {{{"XDG_DATA_HOME", "/d"}}, "/d/Velto"},
        // A relative data home is ignored, as the XDG rules require.
        {{{"XDG_DATA_HOME", "d"}}, "/home/u/.local/share/Velto"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryPaths::supportDirectory(c.environment, "/home/u"), c.expected)
            << c.expected;
    }
}

TEST(LibraryPaths, InboxOfALibrary) {
    EXPECT_EQ(LibraryPaths::inbox("/l/Lib"), fs::path("/l/Lib/.velto/inbox"));
}

TEST(LibraryPaths, SameRoot) {
    struct Case {
        fs::path a;
        fs::path b;
        bool same;
    };
    const Case cases[] = {
        {"/home/a/Lib", "/home/a/Lib", true},
        {"/home/a/Lib/", "/home/a/Lib", true},
        {"/home/a/x/../Lib", "/home/a/./Lib", true},
        {"/home/a/lib", "/home/a/Lib", false},
        {"/home/a/Caf\u00e9", "/home/a/Cafe\u0301", true},
        {"/home/a/Lib", "/home/a/Lib2", false},
        // Links are not resolved, and Linux has no "/private" spellings.
        {"/private/var/folders/x", "/var/folders/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryPaths::sameRoot(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(LibraryPaths::sameRoot(c.b, c.a), c.same) << c.b << " " << c.a;
    }
}

TEST(LibraryPaths, IndexCacheIsInTheSupportFolder) {
    velto::test::TempDir dir;
    ScopedEnv root("VELTO_SUPPORT_ROOT", (dir / "support").c_str());
    EXPECT_EQ(LibraryPaths::indexCache(supportEnvironment()), dir / "support" / "index.json");
    EXPECT_TRUE(fs::is_directory(dir / "support"));
    EXPECT_FALSE(fs::exists(dir / "support" / "index.json"));
}

TEST(LibraryPaths, InternalDataDirectoryIsTheStoresParentOrThePackageInTheSupportFolder) {
    ScopedEnv root("VELTO_SUPPORT_ROOT", "/srv/support");
    const fs::path support = "/home/u/.local/share/Velto";
    struct Case {
        base::Environment environment;
        std::optional<fs::path> support;
        fs::path expected;
    };
    const Case cases[] = {
        {{{"VELTO_STORE", "/data/store/bubbles"}}, support, "/data/store"},
        {{{"VELTO_STORE", "/data/store/bubbles/"}}, std::nullopt, "/data/store"},
        {{{"VELTO_STORE", "/data/x/../store/bubbles"}}, support, "/data/store"},
        {{{"VELTO_STORE", "rel/bubbles"}}, support, fs::current_path() / "rel"},
        // Empty counts as unset.
        {{{"VELTO_STORE", ""}}, support, support / "Velto Data.veltodata"},
        {{}, support, support / "Velto Data.veltodata"},
        // Without a support folder, this process's (VELTO_SUPPORT_ROOT here).
        {{}, std::nullopt, "/srv/support/Velto Data.veltodata"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryPaths::internalDataDirectory(c.support, c.environment), c.expected)
            << c.expected;
    }
}

TEST(LibraryPaths, AppSupportCreatesTheFolderBelowTheDataHome) {
    velto::test::TempDir dir;
    ScopedEnv root("VELTO_SUPPORT_ROOT", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    fs::path folder = LibraryPaths::appSupport(supportEnvironment());
    EXPECT_EQ(folder, dir / "data" / "Velto");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(LibraryPaths::appSupport(supportEnvironment()), folder)
        << "an existing folder is fine";

    ScopedEnv override("VELTO_SUPPORT_ROOT", (dir / "custom/x/../support").c_str());
    EXPECT_EQ(LibraryPaths::appSupport(supportEnvironment()), dir / "custom/support");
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

    const fs::path folder = LibraryPaths::appSupport(supportEnvironment());
    EXPECT_EQ(folder, dir / "home" / "data" / "Velto");
    files.write("a", folder / "a.json", storage::Durability::visible);
    EXPECT_EQ(velto::test::readFile(dir / "real" / "data" / "Velto" / "a.json"), "a");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "data" / "Velto" / "planted");
    EXPECT_THROW(files.write("p", folder / "planted" / "p.json", storage::Durability::visible),
                 storage::StorageError);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    fs::remove_all(dir / "real" / "data" / "Velto");
    EXPECT_EQ(LibraryPaths::appSupport(supportEnvironment()), folder);
    files.write("b", folder / "b.json", storage::Durability::visible);
    EXPECT_EQ(velto::test::readFile(dir / "real" / "data" / "Velto" / "b.json"), "b");
}

// The folder is made through the environment it is given, each new folder synced into its
// parent under that environment's sync policy, and that file system's failures are the
// caller's.
TEST(LibraryPaths, AppSupportIsMadeThroughTheGivenEnvironment) {
    velto::test::TempDir dir;
    ScopedEnv root("VELTO_SUPPORT_ROOT", (dir / "a" / "support").c_str());
    auto failing = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [](const velto::test::FsCallInfo& call) -> long {
            return call.call == velto::test::FsCall::mkdirat ? -EACCES : 0;
        });
    try {
        LibraryPaths::appSupport(storage::StorageEnvironment::system(failing));
        ADD_FAILURE() << "made without the file system";
    } catch (const LibraryError& error) {
        EXPECT_EQ(error.kind(), LibraryError::Kind::unwritable);
    }
    EXPECT_FALSE(fs::exists(dir / "a"));

    std::vector<fs::path> synced;
    struct Recorder : storage::SyncRecorder {
        std::vector<fs::path>& synced;
        explicit Recorder(std::vector<fs::path>& synced) : synced(synced) {}
        storage::SyncAnswer requested(const fs::path& url, const storage::SyncRequest&) override {
            synced.push_back(url);
            return storage::SyncAnswer::dedicated;
        }
    };
    const storage::StorageEnvironment recording = storage::StorageEnvironment::system(
        velto::test::realFileSystem(),
        storage::StorageEnvironment::SyncPolicy::recordOnly(std::make_shared<Recorder>(synced)));
    EXPECT_EQ(LibraryPaths::appSupport(recording), dir / "a" / "support");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "support"));
    EXPECT_EQ(synced, (std::vector<fs::path>{dir.path(), dir / "a"}));
}

TEST(LibraryPaths, AppSupportFailsAsUnwritable) {
    velto::test::TempDir dir;
    velto::test::writeFile(dir / "file", "x");
    ScopedEnv root("VELTO_SUPPORT_ROOT", (dir / "file" / "support").c_str());
    try {
        LibraryPaths::appSupport(supportEnvironment());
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
