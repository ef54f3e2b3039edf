#include "VeltoCore/Journal/JournalFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Policy = storage::StorageEnvironment::SyncPolicy;
using test::FsCall;
using test::FsCallInfo;
using test::readFile;
using test::writeFile;
using Durability = JournalFile::Durability;

storage::StorageEnvironment synced(std::shared_ptr<storage::FileSystem> fileSystem) {
    return storage::StorageEnvironment::system(std::move(fileSystem), Policy::real());
}

storage::StorageEnvironment unsynced(std::shared_ptr<storage::FileSystem> fileSystem) {
    return storage::StorageEnvironment::system(std::move(fileSystem),
                                               Policy::recordOnly(JournalSyncAudit::recorder()));
}

template <class F>
JournalError journalErrorOf(F&& body) {
    try {
        body();
    } catch (const JournalError& error) {
        return error;
    }
    ADD_FAILURE() << "no journal error";
    return JournalError::invalidRecord("none");
}

template <class F>
EditorError editorErrorOf(F&& body) {
    try {
        body();
    } catch (const EditorError& error) {
        return error;
    }
    ADD_FAILURE() << "no editor error";
    return EditorError::rollback();
}

mode_t permissionsOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Folder syncs that would have been made below `folder` while `body` runs with syncs off.
std::vector<fs::path> foldersSynced(const fs::path& folder, const std::function<void()>& body) {
    JournalSyncAudit::shared().watch(folder);
    try {
        body();
    } catch (...) {
        JournalSyncAudit::shared().unwatch(folder);
        throw;
    }
    return JournalSyncAudit::shared().unwatch(folder);
}

class JournalFileTest : public ::testing::Test {
protected:
    // Fails the `nth` call of kind `call` that `which` accepts (every call when not given).
    void failNth(FsCall call, int nth, long error,
                 std::function<bool(const FsCallInfo&)> which = {}) {
        auto seen = std::make_shared<int>(0);
        faults->setHook([=](const FsCallInfo& info) -> long {
            if (info.call != call || (which && !which(info))) return 0;
            return ++*seen == nth ? error : 0;
        });
    }

    test::TempDir dir;
    std::shared_ptr<test::FaultInjectingFileSystem> faults =
        std::make_shared<test::FaultInjectingFileSystem>();
    JournalFile files{synced(faults)};
};

bool createsAFile(const FsCallInfo& info) {
    return (info.flags & O_CREAT) != 0;
}

// MARK: writing

TEST_F(JournalFileTest, WriteReplacesTheTargetAndLeavesNoTemporary) {
    const fs::path target = dir / "active" / "record.json";
    files.write("{\"a\":1}", target, Durability::full);
    EXPECT_EQ(readFile(target), "{\"a\":1}");
    files.write("{\"a\":2}", target, Durability::barrier);
    EXPECT_EQ(readFile(target), "{\"a\":2}");
    files.write("", target, Durability::full);
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(namesIn(dir / "active"), std::vector<std::string>{"record.json"});
}

TEST_F(JournalFileTest, FullSyncsWithFsyncAndBarrierWithFdatasync) {
    files.write("x", dir / "f", Durability::barrier);
    EXPECT_EQ(faults->count(FsCall::fdatasync), 1);
    EXPECT_EQ(faults->count(FsCall::fsync), 1) << "the folder";
    faults->clear();
    files.write("x", dir / "f", Durability::full);
    EXPECT_EQ(faults->count(FsCall::fdatasync), 0);
    EXPECT_EQ(faults->count(FsCall::fsync), 2);
}

TEST_F(JournalFileTest, AWrittenFileSurvivesACrashBecauseItWasSynced) {
    const fs::path target = dir / "record.json";
    writeFile(target, "old");
    files.write("new", target, Durability::full);
    files.write("fresh", dir / "a" / "b" / "blob", Durability::barrier);
    faults->simulateCrash();
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(dir / "a" / "b" / "blob"), "fresh");
    EXPECT_FALSE(fs::exists(dir / "record.json.tmp"));

    // The same writes without their syncs are taken back by the crash: the simulation would
    // catch a sync that is missing.
    auto lossy = std::make_shared<test::FaultInjectingFileSystem>();
    JournalFile unsyncedFiles(unsynced(lossy));
    unsyncedFiles.write("lost", target, Durability::full);
    unsyncedFiles.write("lost", dir / "c" / "blob", Durability::full);
    lossy->simulateCrash();
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST_F(JournalFileTest, EveryMissingFolderIsSyncedIntoItsParentOutermostFirst) {
    JournalFile recording(unsynced(test::realFileSystem()));
    const auto noted = foldersSynced(
        dir.path(), [&] { recording.write("x", dir / "a" / "b" / "c.json", Durability::barrier); });
    EXPECT_EQ(noted, (std::vector<fs::path>{dir.path(), dir / "a", dir / "a" / "b"}));
}

TEST_F(JournalFileTest, AFailureAtAnyStepKeepsThePreviousContent) {
    const fs::path target = dir / "record.json";
    const fs::path temporary = dir / "record.json.tmp";
    writeFile(target, "old");
    struct Case {
        const char* step;
        FsCall call;
        long error;
        Durability durability;
        fs::path url;
        std::function<bool(const FsCallInfo&)> which;
    } cases[] = {
        {"open", FsCall::openat, -ENOSPC, Durability::full, temporary, createsAFile},
        {"write", FsCall::write, -ENOSPC, Durability::full, temporary, {}},
        {"write", FsCall::write, -EIO, Durability::barrier, temporary, {}},
        {"fchmod", FsCall::fchmod, -EPERM, Durability::full, temporary, {}},
        {"fsync", FsCall::fsync, -EIO, Durability::full, temporary, {}},
        {"fdatasync", FsCall::fdatasync, -EIO, Durability::barrier, temporary, {}},
        {"fdatasync", FsCall::fdatasync, -ENOSPC, Durability::barrier, temporary, {}},
        {"rename", FsCall::renameat2, -EIO, Durability::full, target, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        failNth(c.call, 1, c.error, c.which);
        const JournalError error =
            journalErrorOf([&] { files.write("new", target, c.durability); });
        faults->setHook({});
        EXPECT_EQ(error, JournalError::io(c.url, static_cast<int>(-c.error)));
        EXPECT_EQ(readFile(target), "old");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"record.json"});
        if (c.error == -ENOSPC) {
            EXPECT_EQ(error.userMessage(), "磁盘空间不足，无法保存变动进度，请释放空间后重试");
        }
    }
}

TEST_F(JournalFileTest, AFolderSyncThatFailsAfterTheRenameLeavesTheFileInPlace) {
    const fs::path target = dir / "record.json";
    writeFile(target, "old");
    failNth(FsCall::fsync, 2, -EIO);  // the file's, then its folder's
    EXPECT_EQ(journalErrorOf([&] { files.write("new", target, Durability::full); }),
              JournalError::io(dir.path(), EIO));
    EXPECT_EQ(readFile(target), "new");
}

TEST_F(JournalFileTest, AVolumeRefusingTheDedicatedSyncFallsBackToFsync) {
    const fs::path target = dir / "record.json";
    writeFile(target, "old");
    for (long refusal : {-EINVAL, -ENOTSUP}) {
        faults->setHook([=](const FsCallInfo& info) -> long {
            return info.call == FsCall::fdatasync ? refusal : 0;
        });
        files.write("new", target, Durability::barrier);
        faults->setHook({});
        faults->simulateCrash();
        EXPECT_EQ(readFile(target), "new");
    }
}

TEST_F(JournalFileTest, AStaleDefaultTemporaryGivesWayWithoutHarmingWhatItIsLinkedTo) {
    const fs::path target = dir / "record.json";
    writeFile(dir / "precious", "precious");
    ASSERT_EQ(::link((dir / "precious").c_str(), (dir / "record.json.tmp").c_str()), 0);
    files.write("new", target, Durability::full);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(dir / "precious"), "precious");
    EXPECT_FALSE(fs::exists(dir / "record.json.tmp"));

    ASSERT_EQ(::mkfifo((dir / "record.json.tmp").c_str(), 0600), 0);
    files.write("newer", target, Durability::full);
    EXPECT_EQ(readFile(target), "newer");
    EXPECT_FALSE(fs::exists(dir / "record.json.tmp"));

    // A folder is never a leftover of a write: it is somebody else's, and stays.
    fs::create_directories(dir / "record.json.tmp" / "inside");
    EXPECT_EQ(journalErrorOf([&] { files.write("newest", target, Durability::full); }),
              JournalError::conflict(dir / "record.json.tmp"));
    EXPECT_EQ(journalErrorOf([&] { files.replace(dir / "precious", target); }),
              JournalError::conflict(dir / "record.json.tmp"));
    EXPECT_EQ(readFile(target), "newer");
    EXPECT_TRUE(fs::exists(dir / "record.json.tmp" / "inside"));
}

TEST_F(JournalFileTest, ANamedTemporaryMustBeFree) {
    const fs::path target = dir / "notes.md";
    const fs::path temporary = dir / ".velto-step-3.tmp";
    writeFile(target, "old");
    writeFile(temporary, "left over");
    EXPECT_EQ(journalErrorOf([&] {
                  files.write("new", target, Durability::barrier, std::nullopt, temporary);
              }),
              JournalError::conflict(temporary));
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(temporary), "left over");

    fs::remove(temporary);
    files.write("new", target, Durability::barrier, std::nullopt, temporary);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(JournalFileTest, ModesAreExactWhateverTheUmask) {
    struct Case {
        mode_t umask;
        std::optional<std::uint16_t> permissions;
        mode_t expected;
    } cases[] = {
        {0077, 0644, 0644},         {0022, 0600, 0600}, {0, std::nullopt, 0600},
        {0277, std::nullopt, 0600}, {0777, 0640, 0640},
    };
    for (const auto& c : cases) {
        ScopedUmask mask(c.umask);
        const fs::path target = dir / ("f" + std::to_string(c.umask));
        files.write("x", target, Durability::barrier, c.permissions);
        EXPECT_EQ(permissionsOf(target), c.expected) << std::oct << c.umask;
    }
    // An existing file is written anew with the bits asked for, not the ones it had.
    writeFile(dir / "existing", "x");
    ASSERT_EQ(::chmod((dir / "existing").c_str(), 0664), 0);
    files.write("y", dir / "existing", Durability::barrier);
    EXPECT_EQ(permissionsOf(dir / "existing"), 0600u);
}

TEST_F(JournalFileTest, FoldersGetExactlyTheModeAskedFor) {
    {
        ScopedUmask mask(0077);
        files.createDirectory(dir / "journal" / "active", 0750);
    }
    EXPECT_EQ(permissionsOf(dir / "journal"), 0750u);
    EXPECT_EQ(permissionsOf(dir / "journal" / "active"), 0750u);
    {
        ScopedUmask mask(0);
        files.createDirectory(dir / "private", 0700);
        files.createDirectory(dir / "plain");
    }
    EXPECT_EQ(permissionsOf(dir / "private"), 0700u);
    EXPECT_EQ(permissionsOf(dir / "plain"), 0777u);
    // An existing folder is left as it is.
    files.createDirectory(dir / "journal", 0700);
    EXPECT_EQ(permissionsOf(dir / "journal"), 0750u);
}

TEST_F(JournalFileTest, CreatedFoldersSurviveACrash) {
    files.createDirectory(dir / "a" / "b" / "c");
    faults->simulateCrash();
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
}

TEST_F(JournalFileTest, FolderCreationRefusesWhatStandsInTheWay) {
    writeFile(dir / "file", "x");
    fs::create_directory_symlink(dir.path(), dir / "link");
    EXPECT_EQ(journalErrorOf([&] { files.createDirectory(dir / "file"); }),
              JournalError::io(dir / "file", ENOTDIR));
    EXPECT_EQ(journalErrorOf([&] { files.createDirectory(dir / "file" / "below"); }),
              JournalError::io(dir / "file" / "below", ENOTDIR));
    EXPECT_EQ(journalErrorOf([&] { files.createDirectory(dir / "link" / "new"); }),
              JournalError::unsafePath(dir / "link" / "new"));
    EXPECT_FALSE(fs::exists(dir / "new"));
}

// MARK: links and special files

TEST_F(JournalFileTest, LinksOnTheWayAreRefusedAndNeverFollowed) {
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "outside");
    writeFile(dir / "outside" / "victim", "victim");
    fs::create_directory_symlink(dir / "outside", dir / "lib" / "folder");
    fs::create_symlink(dir / "outside" / "victim", dir / "lib" / "file");

    EXPECT_EQ(journalErrorOf([&] {
                  files.write("x", dir / "lib" / "folder" / "f", Durability::full);
              }).kind(),
              JournalError::Kind::unsafePath);
    EXPECT_EQ(
        journalErrorOf([&] { files.write("x", dir / "lib" / "file", Durability::full); }).kind(),
        JournalError::Kind::unsafePath);
    writeFile(dir / "lib" / "source", "s");
    EXPECT_EQ(journalErrorOf([&] { files.replace(dir / "lib" / "file", dir / "lib" / "copy"); }),
              JournalError::unsafePath(dir / "lib" / "file"));
    EXPECT_EQ(journalErrorOf([&] { files.replace(dir / "lib" / "source", dir / "lib" / "file"); }),
              JournalError::unsafePath(dir / "lib" / "file"));
    EXPECT_EQ(journalErrorOf([&] {
                  files.replace(dir / "lib" / "source", dir / "lib" / "x", std::nullopt,
                                dir / "lib" / "folder" / "t.tmp");
              }),
              JournalError::unsafePath(dir / "lib" / "folder" / "t.tmp"));
    EXPECT_EQ(namesIn(dir / "outside"), std::vector<std::string>{"victim"});
    EXPECT_EQ(readFile(dir / "outside" / "victim"), "victim");
    EXPECT_FALSE(fs::exists(dir / "lib" / "copy"));
}

TEST_F(JournalFileTest, AFolderSwappedForALinkAfterTheChecksIsNotFollowed) {
    fs::create_directories(dir / "lib" / "sub");
    fs::create_directories(dir / "outside");
    bool swapped = false;
    faults->setHook([&](const FsCallInfo& info) -> long {
        if (info.call == FsCall::openat && createsAFile(info) && !swapped) {
            swapped = true;
            fs::rename(dir / "lib" / "sub", dir / "lib" / "sub-moved");
            fs::create_directory_symlink(dir / "outside", dir / "lib" / "sub");
        }
        return 0;
    });
    const JournalError error =
        journalErrorOf([&] { files.write("new", dir / "lib" / "sub" / "f", Durability::full); });
    EXPECT_TRUE(swapped);
    EXPECT_EQ(error.kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(namesIn(dir / "outside").empty());
    EXPECT_EQ(readFile(dir / "lib" / "sub-moved" / "f"), "new");
}

TEST_F(JournalFileTest, SpecialFilesAreNeverCopiedOrWaitedFor) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    for (const char* name : {"fifo", "folder", "missing"}) {
        const JournalError error = journalErrorOf([&] { files.replace(dir / name, dir / "copy"); });
        EXPECT_EQ(error.kind(), JournalError::Kind::io) << name;
        EXPECT_EQ(error.url(), dir / "copy.tmp") << name;
    }
    EXPECT_FALSE(fs::exists(dir / "copy"));
    EXPECT_FALSE(fs::exists(dir / "copy.tmp"));
}

// MARK: replacing

// A volume that can neither clone nor copy in the kernel: the copy streams.
class StreamingOnly : public storage::RealFileSystem {
public:
    int ficlone(int, int) override { return -EOPNOTSUPP; }
    ssize_t copyFileRange(int, off_t*, int, off_t*, size_t) override { return -EXDEV; }
};

TEST_F(JournalFileTest, ReplaceCopiesContentTimesAndModeAndLeavesTheSource) {
    const fs::path source = dir / "blobs" / "abc";
    writeFile(source, "blob content");
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    ScopedUmask mask(0077);
    for (const auto& fileSystem : std::vector<std::shared_ptr<storage::FileSystem>>{
             faults, std::make_shared<StreamingOnly>()}) {
        JournalFile copying(synced(fileSystem));
        const fs::path target = dir / "lib" / "notes.md";
        writeFile(target, "old");
        copying.replace(source, target);
        EXPECT_EQ(readFile(target), "blob content");
        EXPECT_EQ(permissionsOf(target), 0640u);
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
        EXPECT_EQ(status.st_mtim.tv_nsec, 500);
        copying.replace(source, target, 0604, dir / "lib" / ".velto-x-1.tmp");
        EXPECT_EQ(permissionsOf(target), 0604u);
        EXPECT_EQ(namesIn(dir / "lib"), std::vector<std::string>{"notes.md"});
    }
    EXPECT_EQ(readFile(source), "blob content");
    EXPECT_EQ(permissionsOf(source), 0640u);
}

TEST_F(JournalFileTest, AReplacedFileSurvivesACrash) {
    writeFile(dir / "source", "content");
    writeFile(dir / "target", "old");
    files.replace(dir / "source", dir / "target");
    faults->simulateCrash();
    EXPECT_EQ(readFile(dir / "target"), "content");
}

TEST_F(JournalFileTest, AFailedReplacementKeepsThePreviousContent) {
    const fs::path target = dir / "notes.md";
    writeFile(dir / "blob", "blob content");
    writeFile(target, "old");
    struct Case {
        const char* step;
        std::vector<std::pair<FsCall, long>> failing;
        fs::path url;
        int error;
    } cases[] = {
        {"copy",
         {{FsCall::copyFileRange, -ENOSPC}, {FsCall::write, -ENOSPC}},
         dir / "notes.md.tmp",
         ENOSPC},
        {"stream",
         {{FsCall::ficlone, -EOPNOTSUPP}, {FsCall::copyFileRange, -EXDEV}, {FsCall::read, -EIO}},
         dir / "notes.md.tmp",
         EIO},
        {"fsync", {{FsCall::fsync, -EIO}}, dir / "notes.md.tmp", EIO},
        {"rename", {{FsCall::renameat2, -EIO}}, target, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        faults->setHook([&](const FsCallInfo& info) -> long {
            for (const auto& [call, error] : c.failing) {
                if (info.call == call) return error;
            }
            return 0;
        });
        const JournalError error = journalErrorOf([&] { files.replace(dir / "blob", target); });
        faults->setHook({});
        EXPECT_EQ(error, JournalError::io(c.url, c.error));
        EXPECT_EQ(readFile(target), "old");
        EXPECT_EQ(readFile(dir / "blob"), "blob content");
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"blob", "notes.md"}));
    }
}

TEST_F(JournalFileTest, ReplaceThroughAnOccupiedNamedTemporaryIsAConflict) {
    writeFile(dir / "source", "content");
    writeFile(dir / "t.tmp", "someone's");
    EXPECT_EQ(journalErrorOf([&] {
                  files.replace(dir / "source", dir / "target", std::nullopt, dir / "t.tmp");
              }),
              JournalError::conflict(dir / "t.tmp"));
    EXPECT_EQ(readFile(dir / "t.tmp"), "someone's");
    EXPECT_FALSE(fs::exists(dir / "target"));
}

long peakResidentKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A sparse file of `length` bytes holding `marker` at `offset`; it takes no room on disk.
void makeSparse(const fs::path& path, off_t length, off_t offset, const std::string& marker) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), offset),
              static_cast<ssize_t>(marker.size()));
    ::close(fd);
}

std::string readAt(const fs::path& path, off_t offset, size_t count) {
    std::string bytes(count, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), count, offset), static_cast<ssize_t>(count));
    ::close(fd);
    return bytes;
}

TEST(JournalFileLarge, AMultiGigabyteSparseCopyStaysSparseInBoundedMemory) {
    test::TempDir dir;
    constexpr off_t kLength = off_t{4} << 30;
    constexpr off_t kMarker = off_t{3} << 30;
    makeSparse(dir / "source", kLength, kMarker, "middle");
    const long before = peakResidentKiB();
    JournalFile(synced(test::realFileSystem())).replace(dir / "source", dir / "copy");
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "copy").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kLength);
    EXPECT_LT(status.st_blocks * 512, off_t{64} << 20) << "the holes were written out";
    EXPECT_EQ(readAt(dir / "copy", kMarker, 6), "middle");
    EXPECT_EQ(readAt(dir / "copy", kMarker - 6, 6), std::string(6, '\0'));
}

TEST(JournalFileLarge, AStreamedCopyReadsInBoundedMemory) {
    test::TempDir dir;
    constexpr off_t kLength = off_t{256} << 20;
    makeSparse(dir / "source", kLength, kLength - 4, "tail");
    const long before = peakResidentKiB();
    JournalFile(unsynced(std::make_shared<StreamingOnly>())).replace(dir / "source", dir / "copy");
    EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
    EXPECT_EQ(fs::file_size(dir / "copy"), static_cast<std::uintmax_t>(kLength));
    EXPECT_EQ(readAt(dir / "copy", kLength - 4, 4), "tail");
}

// MARK: moving

TEST_F(JournalFileTest, MoveNeverReplacesAndSyncsEachFolderOnce) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    writeFile(dir / "a" / "x", "x");
    writeFile(dir / "a" / "taken", "taken");
    EXPECT_EQ(journalErrorOf([&] { files.move(dir / "a" / "x", dir / "a" / "taken"); }),
              JournalError::io(dir / "a" / "taken", EEXIST));
    EXPECT_EQ(journalErrorOf([&] { files.move(dir / "a" / "gone", dir / "a" / "y"); }),
              JournalError::io(dir / "a" / "y", ENOENT));
    EXPECT_EQ(readFile(dir / "a" / "x"), "x");
    EXPECT_EQ(readFile(dir / "a" / "taken"), "taken");

    JournalFile recording(unsynced(test::realFileSystem()));
    EXPECT_EQ(foldersSynced(dir.path(), [&] { recording.move(dir / "a" / "x", dir / "a" / "y"); }),
              std::vector<fs::path>{dir / "a"});
    EXPECT_EQ(foldersSynced(dir.path(), [&] { recording.move(dir / "a" / "y", dir / "b" / "z"); }),
              (std::vector<fs::path>{dir / "a", dir / "b"}));
    EXPECT_EQ(readFile(dir / "b" / "z"), "x");
}

TEST_F(JournalFileTest, AMoveSurvivesACrash) {
    fs::create_directories(dir / "active");
    fs::create_directories(dir / "history");
    writeFile(dir / "active" / "r.json", "record");
    files.move(dir / "active" / "r.json", dir / "history" / "r.json");
    faults->simulateCrash();
    EXPECT_EQ(readFile(dir / "history" / "r.json"), "record");
    EXPECT_FALSE(fs::exists(dir / "active" / "r.json"));
}

TEST_F(JournalFileTest, AMoveAcrossVolumesIsRefused) {
    test::TempDir elsewhere;
    struct stat here {
    }, shm{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
        here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "no second volume at /dev/shm";
    }
    writeFile(dir / "x", "x");
    const fs::path away = fs::path("/dev/shm") / ("velto-" + dir.path().filename().native());
    EXPECT_EQ(journalErrorOf([&] { files.move(dir / "x", away); }), JournalError::crossVolume());
    EXPECT_FALSE(fs::exists(away));
    EXPECT_EQ(readFile(dir / "x"), "x");
}

// MARK: folder syncs, writability and the sync switch

TEST_F(JournalFileTest, FolderSyncsFailOnlyWhenMade) {
    JournalFile recording(unsynced(test::realFileSystem()));
    EXPECT_EQ(foldersSynced(dir.path(), [&] { recording.syncDirectory(dir / "missing"); }),
              std::vector<fs::path>{dir / "missing"});
    EXPECT_EQ(journalErrorOf([&] { files.syncDirectory(dir / "missing"); }),
              JournalError::io(dir / "missing", ENOENT));
    EXPECT_NO_THROW(files.syncDirectory(dir.path()));
}

TEST_F(JournalFileTest, WritabilityOfTargetsAndTheirFolders) {
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "closed");
    writeFile(dir / "open" / "readonly", "r");
    writeFile(dir / "closed" / "file", "f");
    ASSERT_EQ(::chmod((dir / "open" / "readonly").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);

    EXPECT_NO_THROW(files.checkWritable(dir / "open" / "missing" / "deeper" / "f"));
    EXPECT_NO_THROW(files.checkWritable(dir / "open"));
    const EditorError readonly =
        editorErrorOf([&] { files.checkWritable(dir / "open" / "readonly"); });
    EXPECT_EQ(readonly.kind(), EditorError::Kind::io);
    EXPECT_EQ(readonly.url(), dir / "open" / "readonly");
    EXPECT_EQ(readonly.userMessage(), "没有权限修改，请检查文件夹权限");
    EXPECT_EQ(editorErrorOf([&] { files.checkWritable(dir / "closed" / "file"); }).url(),
              dir / "closed");
    EXPECT_EQ(editorErrorOf([&] { files.checkWritable(dir / "closed" / "new"); }).url(),
              dir / "closed");
    fs::create_directory_symlink(dir / "open", dir / "link");
    EXPECT_EQ(journalErrorOf([&] { files.checkWritable(dir / "link" / "f"); }),
              JournalError::unsafePath(dir / "link" / "f"));
    if (::geteuid() == 0) {
        EXPECT_NO_THROW(files.checkWritable("/"));
    }

    // A write is refused before anything is made.
    EXPECT_EQ(
        editorErrorOf([&] { files.write("x", dir / "open" / "readonly", Durability::full); }).url(),
        dir / "open" / "readonly");
    EXPECT_EQ(readFile(dir / "open" / "readonly"), "r");
    EXPECT_FALSE(fs::exists(dir / "open" / "readonly.tmp"));
    ::chmod((dir / "closed").c_str(), 0755);
}

TEST(JournalSyncSwitch, OnUnlessExactlyZero) {
    EXPECT_TRUE(JournalFile::syncEnabledBy(nullptr));
    EXPECT_FALSE(JournalFile::syncEnabledBy("0"));
    for (const char* on : {"1", "false", "", "00", " 0", "0 "})
        EXPECT_TRUE(JournalFile::syncEnabledBy(on)) << '"' << on << '"';
}

// Run by the test below in a child process of this binary.
TEST(JournalSyncSwitch, DISABLED_ReportOfAChildProcess) {
    const bool first = JournalFile::syncEnabled();
    ::setenv("VELTO_JOURNAL_SYNC", first ? "0" : "1", 1);
    std::printf("sync=%s then=%s\n", first ? "on" : "off",
                JournalFile::syncEnabled() ? "on" : "off");
}

TEST(JournalSyncSwitch, IsReadOnceFromTheEnvironmentOfTheProcess) {
    const std::string self = fs::read_symlink("/proc/self/exe");
    struct Case {
        std::optional<std::string> value;
        const char* report;
    } cases[] = {
        {"0", "sync=off then=off"},   {"1", "sync=on then=on"},          {"", "sync=on then=on"},
        {"false", "sync=on then=on"}, {std::nullopt, "sync=on then=on"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/env",      "-u", "VELTO_JOURNAL_SYNC", "-u",
                                         "GTEST_SHARD_INDEX", "-u", "GTEST_TOTAL_SHARDS"};
        if (c.value) argv.push_back("VELTO_JOURNAL_SYNC=" + *c.value);
        argv.insert(argv.end(),
                    {self, "--gtest_also_run_disabled_tests",
                     "--gtest_filter=JournalSyncSwitch.DISABLED_ReportOfAChildProcess"});
        const auto result = test::runProcess(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(c.report), std::string::npos)
            << (c.value ? *c.value : "unset") << ": " << result.out;
    }
}

}  // namespace
}  // namespace velto::core
