#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string userText(const CoreError& error) {
    return std::visit([](const auto& e) { return e.userMessage(); }, error);
}

TEST(StorageErrorCore, TranslatesEveryCase) {
    const fs::path at = "/lib/at";
    const std::string u = "/lib/place/item";
    struct Case {
        StorageError error;
        std::size_t alternative;  // 0 journal, 1 editor, 2 package
        fs::path location;
        std::string text;
    };
    const std::string unsafe = "变动路径越界或包含符号链接，已停止";
    const std::string busy = "另一个 Velto 正在整理这个库";
    const std::vector<Case> cases = {
        {StorageError::invalidRelativePath("../x"), 0, at, unsafe},
        {StorageError::symbolicLink(u), 0, u, unsafe},
        {StorageError::invalidTrashReceipt(u), 0, u, unsafe},
        {StorageError::stagingOccupied(u), 0, u,
         "「item」刚被移动或改名，这次操作已停止，请检查当前位置"},
        {StorageError::notWritable(u), 1, u, "没有权限修改，请检查文件夹权限"},
        {StorageError::lockBusy(u), 0, {}, busy},
        {StorageError::contentMismatch(u), 0, u,
         "「item」的内容与复制清单不符，已停止清理源目录，请检查两端文件"},
        {StorageError::unconfirmed(u, EACCES), 0, u,
         "没有权限完成这次变动，请检查相关文件的访问权限"},
        {StorageError::io(u, EPERM), 0, u, "没有权限完成这次变动，请检查相关文件的访问权限"},
        {StorageError::io(u, ENOSPC), 0, u, "磁盘空间不足，无法保存变动进度，请释放空间后重试"},
        {StorageError::io(u, EIO), 0, u, "无法保存变动进度，请检查磁盘权限和空间"},
        {StorageError::databaseDamaged(u, "malformed"), 0, u,
         "无法保存变动进度，请检查磁盘权限和空间"},
        {StorageError::databaseNewer(u, 3), 2, at,
         "需要更新 Velto 才能打开这些资料。\n位置：/lib/at\nchangelog.schema：3，当前支持：1。"},
        {StorageError::databaseBusy(u), 0, {}, busy},
        {StorageError::crossVolume(), 0, {}, "暂不支持库内跨卷移动"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StorageError::kindName(c.error.kind()));
        const CoreError mapped = coreError(c.error, at);
        ASSERT_EQ(mapped.index(), c.alternative);
        EXPECT_EQ(userText(mapped), c.text);
        const fs::path location =
            std::visit([](const auto& e) -> fs::path { return e.url(); }, mapped);
        EXPECT_EQ(location, c.location);
    }
    const JournalError io = std::get<JournalError>(coreError(StorageError::io(u, ENOSPC), at));
    EXPECT_EQ(io.kind(), JournalError::Kind::io);
    EXPECT_EQ(io.errorNumber(), ENOSPC);
    EXPECT_EQ(
        std::get<JournalError>(coreError(StorageError::databaseDamaged(u, "x"), at)).errorNumber(),
        EIO);
    const PackageFormatError newer =
        std::get<PackageFormatError>(coreError(StorageError::databaseNewer(u, 3), at));
    EXPECT_EQ(newer, PackageFormatError::requiresNewerApp(at, "changelog.schema", 3, 1));
    EXPECT_THROW(throwCoreError(StorageError::symbolicLink(u), at), JournalError);
}

TEST(StorageErrorCore, EditorWriteErrors) {
    const fs::path at = "/lib/at";
    const std::string u = "/lib/place/item";
    struct Case {
        StorageError error;
        fs::path location;
        std::string text;
    };
    const std::vector<Case> cases = {
        {StorageError::notWritable(u), u, "没有权限修改，请检查文件夹权限"},
        {StorageError::io(u, EACCES), at, "没有权限修改，请检查文件夹权限"},
        {StorageError::unconfirmed(u, EPERM), at, "没有权限修改，请检查文件夹权限"},
        {StorageError::io(u, ENOSPC), at, "磁盘空间不足，请腾出空间后重试"},
        {StorageError::unconfirmed(u, EIO), at, "无法读写文件，请检查文件夹权限和磁盘空间后重试"},
        {StorageError::symbolicLink(u), at, "变动路径越界或包含符号链接，已停止"},
        {StorageError::lockBusy(u), at, "另一个 Velto 正在整理这个库"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StorageError::kindName(c.error.kind()));
        const EditorError error = editorWriteError(c.error, at);
        EXPECT_EQ(error.kind(), EditorError::Kind::io);
        EXPECT_EQ(error.url(), c.location);
        EXPECT_EQ(error.userMessage(), c.text);
        EXPECT_EQ(FileErrorMessage::describe(error), c.text);
    }
    // Anything else wraps the core translation about `at`.
    const EditorError wrapped = editorWriteError(StorageError::symbolicLink(u), at);
    try {
        std::rethrow_exception(wrapped.underlying());
    } catch (const JournalError& journal) {
        EXPECT_EQ(journal.kind(), JournalError::Kind::unsafePath);
        EXPECT_EQ(journal.url(), fs::path(u));
    }
}

TEST(StorageFiles, WriteVisibleCreatesMissingFolders) {
    TempDir dir;
    StorageFiles files(LegacyStorageEnvironment::with(test::realFileSystem()));
    files.writeVisible("hello", dir / "a" / "b" / "file.txt");
    EXPECT_EQ(readFile(dir / "a" / "b" / "file.txt"), "hello");
    files.writeVisible("again", dir / "a" / "b" / "file.txt");
    EXPECT_EQ(readFile(dir / "a" / "b" / "file.txt"), "again");
}

TEST(StorageFiles, WriteVisibleIntoAReadOnlyFolderIsAnEditorError) {
    TempDir dir;
    fs::create_directories(dir / "locked");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const int status = test::runUnprivileged([&] {
        StorageFiles files(LegacyStorageEnvironment::with(test::realFileSystem()));
        try {
            files.writeVisible("x", dir / "locked" / "f.txt");
            return 10;
        } catch (const EditorError& error) {
            if (error.kind() != EditorError::Kind::io) return 11;
            if (error.userMessage() != "没有权限修改，请检查文件夹权限") return 12;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(StorageFiles, ReplaceSetsExactPermissionsAndRefusesLinks) {
    TempDir dir;
    StorageFiles files(LegacyStorageEnvironment::with(test::realFileSystem()));
    writeFile(dir / "source.txt", "data");
    files.replace(dir / "source.txt", dir / "new" / "target.txt", 0600);
    EXPECT_EQ(readFile(dir / "new" / "target.txt"), "data");
    EXPECT_EQ(
        StorageFiles::attributes(*test::realFileSystem(), dir / "new" / "target.txt").permissions(),
        0600u);

    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    try {
        files.replace(dir / "source.txt", dir / "link" / "target.txt", 0600);
        FAIL() << "a link on the target path was accepted";
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::unsafePath);
    }
    EXPECT_FALSE(fs::exists(dir / "real" / "target.txt"));
}

TEST(StorageFiles, MoveIsExclusive) {
    TempDir dir;
    StorageFiles files(LegacyStorageEnvironment::with(test::realFileSystem()));
    writeFile(dir / "a", "a");
    writeFile(dir / "b", "b");
    try {
        files.move(dir / "a", dir / "b");
        FAIL() << "moved onto an existing item";
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), JournalError::Kind::io);
        EXPECT_EQ(error.errorNumber(), EEXIST);
        EXPECT_EQ(error.url(), dir / "b");
    }
    EXPECT_EQ(readFile(dir / "b"), "b");
    files.move(dir / "a", dir / "c");
    EXPECT_EQ(readFile(dir / "c"), "a");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(StorageFiles, GuardHashAndAttributes) {
    TempDir dir;
    writeFile(dir / "f.txt", "abc");
    EXPECT_EQ(StorageFiles::hash(*test::realFileSystem(), dir / "f.txt"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(StorageFiles::attributes(*test::realFileSystem(), dir / "f.txt").isRegular());
    fs::create_symlink(dir / "f.txt", dir / "l.txt");
    EXPECT_THROW(StorageFiles::attributes(*test::realFileSystem(), dir / "l.txt"), JournalError);
    EXPECT_THROW(StorageFiles::hash(*test::realFileSystem(), dir / "missing"), JournalError);

    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        seen.push_back(url);
        if (url.filename() == "refused") throw std::runtime_error("refused by the test");
    });
    JournalTestHooks::reading().withValue(hook, [&] {
        StorageFiles::requireNoSymlinks(*test::realFileSystem(), dir / "f.txt");
        EXPECT_THROW(StorageFiles::requireNoSymlinks(*test::realFileSystem(), dir / "refused"),
                     std::runtime_error);
        EXPECT_THROW(StorageFiles::requireNoSymlinks(*test::realFileSystem(), dir / "l.txt"),
                     JournalError);
    });
    EXPECT_EQ(seen, (std::vector<fs::path>{dir / "f.txt", dir / "refused", dir / "l.txt"}));
    StorageFiles::requireNoSymlinks(*test::realFileSystem(), dir / "f.txt");
    EXPECT_EQ(seen.size(), 3u) << "no hook outside the binding";
}

TEST(StorageFiles, LegacyEnvironmentFollowsTheJournalSyncSwitch) {
    EXPECT_EQ(&LegacyStorageEnvironment::syncPolicy(), &LegacyStorageEnvironment::syncPolicy());
    const auto environment = LegacyStorageEnvironment::with(test::realFileSystem());
    EXPECT_EQ(environment.fileSystem, test::realFileSystem());
    EXPECT_EQ(environment.sync.isReal(), JournalFile::syncEnabled());
    if (environment.sync.isReal()) GTEST_SKIP() << "syncs are real in this run";
    TempDir dir;
    JournalSyncAudit::shared().watch(dir.path());
    StorageFiles files(environment);
    files.createDirectory(dir / "a" / "b");
    files.syncDirectory(dir / "a");
    const auto noted = JournalSyncAudit::shared().unwatch(dir.path());
    EXPECT_NE(std::find(noted.begin(), noted.end(), dir / "a"), noted.end());
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
}

}  // namespace
}  // namespace velto::core
