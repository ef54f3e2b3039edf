#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryAccessProbe.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/LibraryLayout.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

using Cause = LibraryAccessFailure::Cause;
using Places = LibraryAccessFailure::Places;

storage::FileSystem& realFiles() {
    return *velto::test::realFileSystem();
}

std::exception_ptr errnoError(int number, const fs::path& path = "/lib") {
    return std::make_exception_ptr(
        base::FileError::fromErrno(number, base::FileOperation::read, path.native()));
}

// A home folder, its user-dirs.dirs and the parents of mounted volumes, all in a temporary
// folder.
struct Machine {
    velto::test::TempDir dir;
    Places places;

    Machine() {
        places.home = dir / "home";
        places.userDirectoriesFile = dir / "config" / "user-dirs.dirs";
        places.volumeParents = {dir / "run/media/ann", dir / "media/ann", dir / "media",
                                dir / "mnt"};
        fs::create_directories(places.home);
    }
    fs::path home(const fs::path& rest) const { return places.home / rest; }
    void userDirs(const std::string& text) const {
        velto::test::writeFile(places.userDirectoriesFile, text);
    }
};

TEST(LibraryAccessPlaces, UserFoldersComeFromThePlainLinesOnly) {
    const fs::path home = "/home/ann";
    struct Case {
        const char* label;
        std::string text;
        std::vector<fs::path> expected;  // documents, desktop, downloads
    };
    const std::vector<fs::path> usual{home / "Documents", home / "Desktop", home / "Downloads"};
    const Case cases[] = {
        {"no file", "", usual},
        {"as xdg-user-dirs writes it in Chinese",
         "# This file is written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n"
         "XDG_MUSIC_DIR=\"$HOME/音乐\"\n",
         {home / "文档", home / "桌面", home / "下载"}},
        {"absolute, CR LF, spaces and a comment after it",
         "  XDG_DOCUMENTS_DIR=\"/srv/docs/\" # mine\r\n",
         {"/srv/docs", usual[1], usual[2]}},
        {"escapes",
         R"(XDG_DOCUMENTS_DIR="$HOME/a \"b\" \$c \\d")"
         "\n",
         {home / "a \"b\" $c \\d", usual[1], usual[2]}},
        {"the last assignment holds",
         "XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n",
         {usual[0], home / "Two", usual[2]}},
        {"a switched-off folder protects nothing more than the usual one",
         "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n", usual},
        {"dots are resolved as text",
         "XDG_DOCUMENTS_DIR=\"$HOME/x/../Docs\"\n",
         {home / "Docs", usual[1], usual[2]}},
        {"a command", "XDG_DOCUMENTS_DIR=\"$(rm -rf ~)\"\n", usual},
        {"backquotes", "XDG_DOCUMENTS_DIR=\"$HOME/`id`\"\n", usual},
        {"another variable", "XDG_DOCUMENTS_DIR=\"$HOME/$OTHER\"\n", usual},
        {"braces", "XDG_DOCUMENTS_DIR=\"${HOME}/Docs\"\n", usual},
        {"a relative path", "XDG_DOCUMENTS_DIR=\"Docs\"\n", usual},
        {"no quotes", "XDG_DOCUMENTS_DIR=$HOME/Docs\n", usual},
        {"an open quote", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", usual},
        {"more after the quote", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"; rm x\n", usual},
        {"a longer key", "XDG_DOCUMENTS_DIRS=\"$HOME/Docs\"\n", usual},
        {"a commented line", "# XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", usual},
        {"an export", "export XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", usual},
    };
    for (const Case& c : cases) {
        std::vector<fs::path> got;
        for (const auto& folder : Places::userFolders(c.text, home))
            got.push_back(folder.path);
        EXPECT_EQ(got, c.expected) << c.label;
    }
    const auto folders = Places::userFolders("", home);
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].location, "“文稿”文件夹");
    EXPECT_EQ(folders[1].location, "“桌面”文件夹");
    EXPECT_EQ(folders[2].location, "“下载”文件夹");
}

// Answers statfs with a chosen file-system type for every path, or the real call.
class VolumeTypes : public storage::RealFileSystem {
public:
    explicit VolumeTypes(std::optional<unsigned long> type) : type_(type) {}
    int statfs(const char* path, struct statfs* out) override {
        const int rc = RealFileSystem::statfs(path, out);
        if (rc == 0 && type_) out->f_type = static_cast<decltype(out->f_type)>(*type_);
        return rc;
    }

private:
    std::optional<unsigned long> type_;
};

TEST(LibraryAccessFailure, ProtectedLocationByWhereTheFolderLies) {
    Machine machine;
    machine.userDirs(
        "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n");
    fs::create_directories(machine.dir / "media/USB/Lib");
    fs::create_directories(machine.dir / "media/ann/Stick");
    fs::create_directories(machine.dir / "mnt/share");
    const std::string missing = std::strerror(ENOENT);
    struct Case {
        fs::path root;
        std::optional<std::string> location;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {machine.home("文档/Library"), "“文稿”文件夹", std::nullopt},
        {machine.home("文档"), "“文稿”文件夹", std::nullopt},
        {machine.home("文档/"), "“文稿”文件夹", std::nullopt},
        {machine.home("文档Old/Library"), std::nullopt, std::nullopt},
        {machine.home("桌面/a/b"), "“桌面”文件夹", std::nullopt},
        // Names are compared in NFC: the decomposed spelling of the same folder counts.
        {machine.home(base::normalizeNFD("T\u00e9l\u00e9chargements/L")), "“下载”文件夹",
         std::nullopt},
        // The file names other folders; the usual ones are not protected then.
        {machine.home("Documents/Library"), std::nullopt, std::nullopt},
        {machine.home("Library"), std::nullopt, std::nullopt},
        {machine.dir / "media/USB/Lib", "可移除的宗卷", std::nullopt},
        {machine.dir / "media/ann/Stick", "可移除的宗卷", std::nullopt},
        {machine.dir / "mnt/share/x", "可移除的宗卷", std::nullopt},
        {machine.dir / "media/Gone/Lib", std::nullopt, "无法判断宗卷类型：" + missing},
        {machine.dir / "mnt", std::nullopt, std::nullopt},
        {machine.dir / "mnt/", std::nullopt, std::nullopt},
        {"/srv/Library", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto [cause, detail] =
            LibraryAccessFailure::protectedLocation(c.root, realFiles(), machine.places);
        EXPECT_EQ(cause, Cause::privacy(c.location)) << c.root;
        EXPECT_EQ(detail, c.detail) << c.root;
    }

    // Without a file, the usual English names.
    fs::remove(machine.places.userDirectoriesFile);
    EXPECT_EQ(LibraryAccessFailure::protectedLocation(machine.home("Documents/L"), realFiles(),
                                                      machine.places)
                  .first,
              Cause::privacy("“文稿”文件夹"));
}

TEST(LibraryAccessFailure, NetworkVolumesByTheirFileSystem) {
    Machine machine;
    fs::create_directories(machine.dir / "mnt/share/Lib");
    struct Case {
        unsigned long type;
        const char* location;
    };
    const Case cases[] = {
        {NFS_SUPER_MAGIC, "网络宗卷"},       {SMB_SUPER_MAGIC, "网络宗卷"},
        {0xFF534D42UL, "网络宗卷"},          {0xFE534D42UL, "网络宗卷"},
        {0x65735546UL, "网络宗卷"},          {EXT4_SUPER_MAGIC, "可移除的宗卷"},
        {MSDOS_SUPER_MAGIC, "可移除的宗卷"},
    };
    for (const Case& c : cases) {
        VolumeTypes files(c.type);
        const auto [cause, detail] = LibraryAccessFailure::protectedLocation(
            machine.dir / "mnt/share/Lib", files, machine.places);
        EXPECT_EQ(cause, Cause::privacy(c.location)) << std::hex << c.type;
        EXPECT_FALSE(detail);
    }
}

// A user-dirs.dirs that is a FIFO or a huge file is passed over, never waited on or read.
TEST(LibraryAccessFailure, AnOddUserDirsFileIsPassedOver) {
    Machine machine;
    fs::create_directories(machine.places.userDirectoriesFile.parent_path());
    ASSERT_EQ(::mkfifo(machine.places.userDirectoriesFile.c_str(), 0600), 0);
    EXPECT_EQ(LibraryAccessFailure::protectedLocation(machine.home("Documents/L"), realFiles(),
                                                      machine.places)
                  .first,
              Cause::privacy("“文稿”文件夹"));
    fs::remove(machine.places.userDirectoriesFile);
    machine.userDirs("XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n" + std::string(100'000, '#'));
    EXPECT_EQ(
        LibraryAccessFailure::protectedLocation(machine.home("文档/L"), realFiles(), machine.places)
            .first,
        Cause::privacy());
}

TEST(LibraryAccessFailure, MadeFromTheErrorOfAListing) {
    Machine machine;
    const fs::path documents = machine.home("Documents/Lib");
    struct Case {
        const char* label;
        std::exception_ptr error;
        std::optional<LibraryAccessFailure> expected;
    };
    const auto undetermined = std::make_exception_ptr(
        base::FileError(base::FileErrorCode::readNoPermission, 0, documents.native()));
    auto nested = [](std::exception_ptr inner) {
        try {
            try {
                std::rethrow_exception(inner);
            } catch (...) {
                std::throw_with_nested(std::runtime_error("listing failed"));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    const Case cases[] = {
        {"EPERM", errnoError(EPERM),
         LibraryAccessFailure(documents.native(), Cause::privacy("“文稿”文件夹"))},
        {"EACCES", errnoError(EACCES),
         LibraryAccessFailure(documents.native(), Cause::permissions())},
        {"a system error",
         std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         LibraryAccessFailure(documents.native(), Cause::permissions())},
        {"an underlying error",
         std::make_exception_ptr(LibraryError::unreadable("/x", errnoError(EPERM))),
         LibraryAccessFailure(documents.native(), Cause::privacy("“文稿”文件夹"))},
        {"two levels down",
         nested(std::make_exception_ptr(LibraryError::unreadable("/x", errnoError(EACCES)))),
         LibraryAccessFailure(documents.native(), Cause::permissions())},
        {"ENOENT", errnoError(ENOENT), std::nullopt},
        {"EIO", errnoError(EIO), std::nullopt},
        {"refused without an errno", undetermined,
         LibraryAccessFailure(documents.native(), Cause::undetermined(),
                              ErrorDescription::describe(undetermined))},
        {"something else", std::make_exception_ptr(std::runtime_error("x")), std::nullopt},
        {"nothing", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryAccessFailure::make(documents, c.error, realFiles(), machine.places),
                  c.expected)
            << c.label;
    }
    EXPECT_EQ(LibraryAccessFailure::posixCode(nested(errnoError(EIO))), EIO);
    EXPECT_EQ(LibraryAccessFailure::posixCode(std::make_exception_ptr(std::runtime_error("x"))),
              std::nullopt);
}

// The texts the user reads for a refused library in the documents folder, elsewhere and on
// a volume that cannot be examined.
TEST(LibraryAccessFailure, PrivacyTexts) {
    Machine machine;
    struct Case {
        fs::path root;
        std::string reason;
        std::string recovery;
    };
    const Case cases[] = {
        {machine.home("Documents/Library"), "Velto 没有访问“文稿”文件夹的权限",
         "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问“文稿”文件夹，然后退出并重新打开"},
        {"/srv/Library", "Velto 没有访问库文件夹的权限",
         "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问库所在的位置，然后退出并重新打开"},
        {machine.dir / "media/Gone/L",
         std::string("Velto 没有访问库文件夹的权限（无法判断宗卷类型：") + std::strerror(ENOENT) +
             "）",
         "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问库所在的位置，然后退出并重新打开"},
    };
    for (const Case& c : cases) {
        const auto failure =
            LibraryAccessFailure::make(c.root, errnoError(EPERM), realFiles(), machine.places);
        ASSERT_TRUE(failure) << c.root;
        EXPECT_EQ(failure->reason(), c.reason);
        EXPECT_EQ(failure->recovery(), c.recovery);
        EXPECT_EQ(failure->userMessage(), "无法访问库：" + c.reason);
        EXPECT_TRUE(failure->opensPrivacySettings());
    }
}

// What probing, reading and asking for the existence of a root answer.
struct RootAnswers {
    std::optional<LibraryAccessFailure> probe;
    std::string read;    // "", "rootNotFound", "unreadable", "access:<cause>"
    std::string exists;  // "true", "false", "error"
};

RootAnswers answers(storage::FileSystem& files, const fs::path& root, const Places& places) {
    RootAnswers got;
    got.probe = probeLibraryAccess(files, root, places);
    try {
        LibraryRootProbe::read(files, root, places);
    } catch (const LibraryError& error) {
        got.read = toString(error.kind());
    } catch (const LibraryAccessFailure& failure) {
        got.read = failure.cause().kind() == Cause::Kind::permissions ? "access:permissions"
                                                                      : "access:privacy";
    } catch (const std::exception& error) {
        got.read = std::string("other: ") + error.what();
    }
    try {
        got.exists = LibraryLayout::exists(files, root) ? "true" : "false";
    } catch (const base::FileError&) {
        got.exists = "error";
    }
    return got;
}

TEST(LibraryRootProbe, RealFolders) {
    Machine machine;
    const fs::path lib = machine.dir / "lib";
    fs::create_directories(lib / "sub");
    fs::create_directory_symlink(lib, machine.dir / "link");
    fs::create_directory_symlink(machine.dir / "nowhere", machine.dir / "dangling");
    velto::test::writeFile(machine.dir / "file", "x");
    struct Case {
        fs::path root;
        std::string read;
        std::string exists;
    };
    const Case cases[] = {
        {lib, "", "true"},
        {machine.dir / "link", "", "true"},
        {machine.dir / "lib/sub/..", "", "true"},
        {machine.dir / "missing", "rootNotFound", "false"},
        {machine.dir / "dangling", "rootNotFound", "false"},
        {machine.dir / "file", "unreadable", "false"},
    };
    for (const Case& c : cases) {
        const RootAnswers got = answers(realFiles(), c.root, machine.places);
        EXPECT_FALSE(got.probe) << c.root;
        EXPECT_EQ(got.read, c.read) << c.root;
        EXPECT_EQ(got.exists, c.exists) << c.root;
    }
}

// A folder whose permissions refuse the listing, for a user who is not its owner.
TEST(LibraryRootProbe, AFolderRefusedByItsPermissions) {
    Machine machine;
    ::chmod(machine.dir.path().c_str(), 0755);
    const fs::path lib = machine.dir / "lib";
    fs::create_directories(lib);
    ::chmod(lib.c_str(), 0000);
    const Places places = machine.places;
    const int status = velto::test::runUnprivileged([&]() -> int {
        const RootAnswers got = answers(realFiles(), lib, places);
        if (got.probe != LibraryAccessFailure(lib.native(), Cause::permissions())) return 2;
        if (got.read != "access:permissions") return 3;
        if (got.exists != "true") return 4;
        if (answers(realFiles(), lib / "inner", places).exists != "error") return 5;
        return 0;
    });
    ::chmod(lib.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

// A refusal that the permissions do not explain (a security module, say) is told by where
// the folder lies.
TEST(LibraryRootProbe, ARefusalBeyondThePermissions) {
    Machine machine;
    const fs::path lib = machine.home("Documents/Lib");
    fs::create_directories(lib);
    velto::test::FaultInjectingFileSystem refusing(
        [&](const velto::test::FsCallInfo& call) -> long {
            return call.call == velto::test::FsCall::openat && call.path == lib.native() ? -EPERM
                                                                                         : 0;
        });
    const RootAnswers got = answers(refusing, lib, machine.places);
    EXPECT_EQ(got.probe, LibraryAccessFailure(lib.native(), Cause::privacy("“文稿”文件夹")));
    EXPECT_EQ(got.read, "access:privacy");
    EXPECT_EQ(got.exists, "true");

    velto::test::FaultInjectingFileSystem failing([&](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::getdents64 ? -EIO : 0;
    });
    const RootAnswers broken = answers(failing, lib, machine.places);
    EXPECT_FALSE(broken.probe);
    EXPECT_EQ(broken.read, "unreadable");
}

TEST(LibraryLayout, ResolvesLinksAndKeepsWhatIsMissing) {
    velto::test::TempDir dir;
    fs::create_directories(dir / "real" / "Lib");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path real = fs::canonical(dir / "real" / "Lib");
    struct Case {
        fs::path url;
        fs::path expected;
    };
    const Case cases[] = {
        {dir / "link" / "Lib", real},
        {dir / "link" / "Lib/", real},
        {dir / "real" / "x" / ".." / "Lib", real},
        {dir / "link" / "Missing" / "Lib", real.parent_path() / "Missing" / "Lib"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryLayout::resolve(realFiles(), c.url).fileRoot(), c.expected) << c.url;
    }
    EXPECT_EQ(LibraryLayout::resolve(realFiles(), dir / "link" / "Lib"),
              LibraryLayout::resolve(realFiles(), dir / "real" / "Lib"));
    EXPECT_NE(LibraryLayout::resolve(realFiles(), dir / "real" / "Lib"),
              LibraryLayout::resolve(realFiles(), dir / "real"));
}

}  // namespace
}  // namespace velto::core
