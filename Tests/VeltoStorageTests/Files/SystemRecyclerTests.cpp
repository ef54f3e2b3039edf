#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/SystemRecycler.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using velto::test::writeFile;

// Points XDG_DATA_HOME somewhere for a scope, so the real home trash is never touched.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const char* value) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
        if (value) {
            ::setenv("XDG_DATA_HOME", value, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    ~ScopedDataHome() {
        if (previous_) {
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

private:
    std::optional<std::string> previous_;
};

// A recycler on the real file system and clock, with real syncs.
SystemRecycler realRecycler(const fs::path& home) {
    return SystemRecycler(test::realEnvironment(), home);
}

TEST(SystemRecycler, ReceiptRootIsTheHomeTrash) {
    {
        ScopedDataHome dataHome("/data/u");
        SystemRecycler recycler = realRecycler("/home/u");
        EXPECT_EQ(recycler.receiptRoots(), std::vector<fs::path>{"/data/u/Trash"});
    }
    {
        ScopedDataHome dataHome(nullptr);
        EXPECT_EQ(realRecycler("/home/u").receiptRoots(),
                  std::vector<fs::path>{"/home/u/.local/share/Trash"});
    }
    {
        ScopedDataHome dataHome("relative/is/ignored");
        EXPECT_EQ(realRecycler("/home/u").homeTrash(), "/home/u/.local/share/Trash");
    }
}

TEST(SystemRecycler, MovesItemsIntoTheHomeTrashWithAnInfoFile) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    SystemRecycler recycler = realRecycler("/nonexistent-home");
    const fs::path trash = temp / "data" / "Trash";

    writeFile(temp / "lib" / "report.pdf", "one");
    fs::path first = recycler.recycle(temp / "lib" / "report.pdf");
    EXPECT_EQ(first, trash / "files" / "report.pdf");
    EXPECT_EQ(readFile(first), "one");
    EXPECT_FALSE(fs::exists(temp / "lib" / "report.pdf"));
    EXPECT_NO_THROW(PathGuard::validateTrashReceipt(first, recycler.receiptRoots(), ::getuid(),
                                                    *velto::test::realFileSystem()));
    EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);

    std::string info = readFile(trash / "info" / "report.pdf.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (temp / "lib" / "report.pdf").string() +
                                 "\nDeletionDate="))
        << info;

    // The same name again gets a name of its own; nothing is replaced.
    writeFile(temp / "lib" / "report.pdf", "two");
    fs::path second = recycler.recycle(temp / "lib" / "report.pdf");
    EXPECT_EQ(second, trash / "files" / "report.2.pdf");
    EXPECT_EQ(readFile(first), "one");
    EXPECT_EQ(readFile(second), "two");
    EXPECT_TRUE(fs::exists(trash / "info" / "report.2.pdf.trashinfo"));

    // Folders move whole; odd names are percent-encoded byte by byte.
    writeFile(temp / "lib" / "a b\xFF" / "inner", "x");
    fs::path folder = recycler.recycle(temp / "lib" / "a b\xFF");
    EXPECT_EQ(readFile(folder / "inner"), "x");
    EXPECT_NE(readFile(trash / "info" / "a b\xFF.trashinfo").find("/a%20b%FF\n"),
              std::string::npos);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A name near the file-name limit leaves no room for ".trashinfo" or a collision number:
// the trashed name is cut at a character boundary, the original kept in the info file.
TEST(SystemRecycler, LongNamesAreShortenedToFitTheTrash) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    SystemRecycler recycler = realRecycler("/nonexistent-home");
    const fs::path trash = temp / "data" / "Trash";
    std::string chinese;
    for (int i = 0; i < 84; ++i)
        chinese += "\xE6\x96\x87";  // "文", 3 bytes: 252 in all
    const std::string withExtension = chinese.substr(0, 80 * 3) + ".pdf";
    const std::string dotInside = "a." + chinese;

    struct Case {
        std::string name;
        std::string suffix;  // what the trashed names end with
    } cases[] = {{chinese, ""}, {withExtension, ".pdf"}, {dotInside, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (int round = 0; round < 3; ++round) {
            writeFile(temp / "lib" / c.name, std::to_string(round));
            fs::path trashed = recycler.recycle(temp / "lib" / c.name);
            const std::string name = trashed.filename().native();
            EXPECT_EQ(trashed.parent_path(), trash / "files");
            EXPECT_EQ(readFile(trashed), std::to_string(round));
            EXPECT_LE(name.size(), 245u);
            EXPECT_TRUE(base::isValidUtf8(name)) << name;
            EXPECT_TRUE(name.ends_with(c.suffix)) << name;
            if (round > 0) {
                EXPECT_NE(name.find("." + std::to_string(round + 1)), std::string::npos);
            }
            // The info file records the whole original name.
            const std::string info = readFile(trash / "info" / (name + ".trashinfo"));
            EXPECT_NE(info.find("Path=" + (temp / "lib").native() + "/"), std::string::npos);
            EXPECT_EQ(occurrences(info, "%E6%96%87"), occurrences(c.name, "\xE6\x96\x87"));
            EXPECT_NO_THROW(PathGuard::validateTrashReceipt(
                trashed, recycler.receiptRoots(), ::getuid(), *velto::test::realFileSystem()));
            names.push_back(name);
        }
        EXPECT_NE(names[0], names[1]);
        EXPECT_NE(names[1], names[2]);
    }
}

// A home trash reached through a link above it (a linked home folder) is used, both when
// it has to be made and when it exists.
TEST(SystemRecycler, HomeTrashThroughALinkAboveIt) {
    TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "home");
    ScopedDataHome dataHome((temp / "home" / "data").c_str());
    SystemRecycler recycler = realRecycler("/nonexistent-home");
    for (const char* name : {"one", "two"}) {
        writeFile(temp / "lib" / name, name);
        const fs::path trashed = recycler.recycle(temp / "lib" / name);
        EXPECT_EQ(trashed, temp / "home" / "data" / "Trash" / "files" / name);
        EXPECT_EQ(readFile(temp / "real" / "data" / "Trash" / "files" / name), name);
        EXPECT_NO_THROW(PathGuard::validateTrashReceipt(
            trashed, recycler.receiptRoots(), ::getuid(), *velto::test::realFileSystem()));
    }
}

TEST(SystemRecycler, RefusesMissingItemsAndLinks) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    SystemRecycler recycler = realRecycler("/nonexistent-home");
    EXPECT_EQ(storageErrorOf([&] { recycler.recycle(temp / "gone"); }),
              StorageError::io((temp / "gone").string(), ENOENT));
    EXPECT_EQ(storageErrorOf([&] { recycler.recycle(temp / "no" / "such" / "folder"); }),
              StorageError::io((temp / "no" / "such" / "folder").string(), ENOENT));

    writeFile(temp / "real" / "item", "x");
    fs::create_symlink(temp / "real", temp / "link");
    fs::create_symlink(temp / "real" / "item", temp / "itemLink");
    EXPECT_EQ(storageErrorOf([&] { recycler.recycle(temp / "link" / "item"); }),
              StorageError::symbolicLink((temp / "link" / "item").string()));
    EXPECT_EQ(storageErrorOf([&] { recycler.recycle(temp / "itemLink"); }),
              StorageError::symbolicLink((temp / "itemLink").string()));
    EXPECT_TRUE(fs::exists(temp / "real" / "item"));

    // A trash folder that is a link is never written through.
    fs::create_directories(temp / "data2");
    fs::create_directories(temp / "elsewhere");
    fs::create_symlink(temp / "elsewhere", temp / "data2" / "Trash");
    ScopedDataHome linked((temp / "data2").c_str());
    const auto refused =
        storageErrorOf([&] { realRecycler("/x").recycle(temp / "real" / "item"); });
    ASSERT_TRUE(refused.has_value()) << "moved into a trash that is a link";
    EXPECT_EQ(refused->kind(), StorageError::Kind::symbolicLink);
    EXPECT_TRUE(fs::exists(temp / "real" / "item"));
    EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
}

// The move into "files" is made durable by a sync of that folder, under the environment's
// sync policy. A failed sync does not read as a success, nor as a move that never happened:
// the item is in the trash, and the error says where.
TEST(SystemRecycler, TheTrashFolderIsSyncedAndAFailedSyncIsReported) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    const fs::path files = temp / "data" / "Trash" / "files";

    auto failing = std::make_shared<velto::test::FaultInjectingFileSystem>();
    bool moved = false;
    failing->setHook([&moved](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::renameat2) moved = true;
        return moved && call.call == velto::test::FsCall::fsync ? -EIO : 0;
    });
    SystemRecycler recycler(test::environmentWith(failing), "/nonexistent-home");
    writeFile(temp / "lib" / "item", "x");
    EXPECT_EQ(storageErrorOf([&] { recycler.recycle(temp / "lib" / "item"); }),
              StorageError::unconfirmed((files / "item").string(), EIO));
    EXPECT_TRUE(moved);
    EXPECT_EQ(readFile(files / "item"), "x");
    EXPECT_FALSE(fs::exists(temp / "lib" / "item"));

    auto recorder = std::make_shared<test::RecordingSyncRecorder>();
    SystemRecycler recording(test::recordingEnvironment(recorder), "/nonexistent-home");
    writeFile(temp / "lib" / "other", "y");
    EXPECT_EQ(recording.recycle(temp / "lib" / "other"), files / "other");
    const auto synced = recorder->paths(SyncRequest::Kind::directory);
    EXPECT_NE(std::find(synced.begin(), synced.end(), files.string()), synced.end());
}

// A power loss right after the call leaves the item in the trash with its info file, never
// back in place without info, nor in the trash without the way back.
TEST(SystemRecycler, ATrashedItemAndItsInfoSurviveACrash) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    const fs::path trash = temp / "data" / "Trash";
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    writeFile(temp / "lib" / "item", "x");

    auto crashing = std::make_shared<velto::test::FaultInjectingFileSystem>();
    SystemRecycler recycler(test::environmentWith(crashing), "/nonexistent-home");
    EXPECT_EQ(recycler.recycle(temp / "lib" / "item"), trash / "files" / "item");
    crashing->simulateCrash();

    EXPECT_EQ(readFile(trash / "files" / "item"), "x");
    EXPECT_FALSE(fs::exists(temp / "lib" / "item"));
    const std::string info = readFile(trash / "info" / "item.trashinfo");
    EXPECT_NE(info.find("\nPath=" + (temp / "lib" / "item").string() + "\n"), std::string::npos)
        << info;
}

// The deletion date is the environment's clock's, in local time.
TEST(SystemRecycler, TheDeletionDateIsReadFromTheClock) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    const time_t seconds = 1'000'000'000;
    StorageEnvironment environment = test::realEnvironment();
    environment.now = [=] { return std::chrono::system_clock::from_time_t(seconds); };
    SystemRecycler recycler(environment, "/nonexistent-home");
    writeFile(temp / "lib" / "item", "x");
    recycler.recycle(temp / "lib" / "item");

    struct tm local {};
    ::localtime_r(&seconds, &local);
    char expected[32];
    ::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string info = readFile(temp / "data" / "Trash" / "info" / "item.trashinfo");
    EXPECT_NE(info.find(std::string("\nDeletionDate=") + expected + "\n"), std::string::npos)
        << info;
}

TEST(SystemRecycler, VolumeTrashPrefersAStickySharedTrash) {
    const uid_t uid = ::getuid();
    const std::string own = ".Trash-" + std::to_string(uid);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;  // below the top folder
    } cases[] = {
        {"none", [](const fs::path&) {}, own},
        {"sticky",
         [](const fs::path& top) {
             fs::create_directories(top / ".Trash");
             ::chmod((top / ".Trash").c_str(), 01777);
         },
         ".Trash/" + std::to_string(uid)},
        {"not sticky",
         [](const fs::path& top) {
             fs::create_directories(top / ".Trash");
             ::chmod((top / ".Trash").c_str(), 0777);
         },
         own},
        {"link",
         [](const fs::path& top) {
             fs::create_directories(top / "shared");
             ::chmod((top / "shared").c_str(), 01777);
             fs::create_symlink(top / "shared", top / ".Trash");
         },
         own},
    };
    for (const auto& c : cases) {
        TempDir top;
        c.prepare(top.path());
        fs::path trash =
            SystemRecycler::volumeTrash(*velto::test::realFileSystem(), top.path(), uid);
        EXPECT_EQ(trash, top / c.expected) << c.name;
        EXPECT_TRUE(fs::is_directory(trash / "files") && fs::is_directory(trash / "info"))
            << c.name;
        EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
        if (std::string(c.name) == "link") {
            EXPECT_TRUE(fs::is_empty(top / "shared"));
        }
    }

    TempDir top;
    fs::create_directories(top / "decoy");
    fs::create_symlink(top / "decoy", top / own);
    EXPECT_EQ(storageErrorOf([&] {
                  SystemRecycler::volumeTrash(*velto::test::realFileSystem(), top.path(), uid);
              }),
              StorageError::io((top / own).string(), ELOOP));
}

// An item on another volume goes to that volume's own trash, at its top, and the place it
// went to passes the receipt check. The volume is mounted in a private mount namespace.
TEST(SystemRecycler, ItemsOnAnotherVolumeGoToThatVolumesTrash) {
    TempDir temp;
    ScopedDataHome dataHome((temp / "data").c_str());
    const fs::path volume = temp / "volume";
    fs::create_directories(volume);
    const int status = velto::test::runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 77;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        try {
            writeFile(volume / "lib" / "item", "x");
            SystemRecycler recycler = realRecycler("/nonexistent-home");
            const fs::path trashed = recycler.recycle(volume / "lib" / "item");
            const std::string own = ".Trash-" + std::to_string(::getuid());
            if (trashed != volume / own / "files" / "item") return 2;
            if (!fs::exists(volume / own / "info" / "item.trashinfo")) return 3;
            PathGuard::validateTrashReceipt(trashed, recycler.receiptRoots(), ::getuid(),
                                            *velto::test::realFileSystem());
        } catch (...) {
            return 4;
        }
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot mount a volume in a private namespace";
    EXPECT_EQ(status, 0);
}

TEST(SystemRecycler, ErrorCodes) {
    using base::FileError;
    using base::FileErrorCode;
    EXPECT_EQ(SystemRecycler::errorCode(std::system_error(ENOSPC, std::generic_category())),
              ENOSPC);
    EXPECT_EQ(SystemRecycler::errorCode(FileError(FileErrorCode::writeNoPermission, EPERM, "/x")),
              EPERM);
    struct Case {
        FileErrorCode code;
        int expected;
    } cases[] = {
        {FileErrorCode::noSuchFile, ENOENT},      {FileErrorCode::writeNoPermission, EACCES},
        {FileErrorCode::writeOutOfSpace, ENOSPC}, {FileErrorCode::writeVolumeReadOnly, EROFS},
        {FileErrorCode::writeUnknown, EIO},       {FileErrorCode::userCancelled, EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemRecycler::errorCode(FileError(c.code, 0, "/x")), c.expected);
    }
    EXPECT_EQ(SystemRecycler::errorCode(std::runtime_error("?")), EIO);
}

}  // namespace
}  // namespace velto::storage
