// The crash simulation of the fault-injecting file system: what a power loss keeps and
// what it takes back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Calls through the simulating file system by path, failing the test on any error.
class Simulated {
public:
    FaultInjectingFileSystem system;

    int create(const fs::path& path) {
        int fd = system.openat(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        return fd;
    }
    int open(const fs::path& path, int flags = O_RDWR) {
        int fd = system.openat(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0);
        EXPECT_GE(fd, 0) << path;
        return fd;
    }
    void write(int fd, const std::string& bytes) {
        EXPECT_EQ(system.write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void syncFile(int fd) { EXPECT_EQ(system.fsync(fd), 0); }
    void syncFolder(const fs::path& folder) {
        int fd = open(folder, O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(system.fsync(fd), 0);
        system.close(fd);
    }
    void close(int fd) { EXPECT_EQ(system.close(fd), 0); }
    void rename(const fs::path& from, const fs::path& to, unsigned flags = 0) {
        EXPECT_EQ(system.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags), 0);
    }
    void unlink(const fs::path& path, int flags = 0) {
        EXPECT_EQ(system.unlinkat(AT_FDCWD, path.c_str(), flags), 0);
    }
    void mkdir(const fs::path& path) { EXPECT_EQ(system.mkdirat(AT_FDCWD, path.c_str(), 0755), 0); }
    // Creates, writes and closes a file without any sync.
    void writeFile(const fs::path& path, const std::string& bytes) {
        int fd = create(path);
        write(fd, bytes);
        close(fd);
    }
};

class CrashSimulation : public ::testing::Test {
protected:
    TempDir temp;
    Simulated disk;

    std::string contentOf(const fs::path& path) const { return readFile(path); }
};

TEST_F(CrashSimulation, AWriteWithoutFsyncVanishes) {
    // A file whose name is durable but whose data never was.
    int fd = disk.create(temp / "new");
    disk.syncFolder(temp.path());
    disk.write(fd, "lost");
    disk.close(fd);
    // A file that existed before, overwritten in place.
    velto::test::writeFile(temp / "old", "durable content");
    fd = disk.open(temp / "old", O_WRONLY);
    disk.write(fd, "OVERWRITTEN, AND LONGER");
    disk.close(fd);

    disk.system.simulateCrash();
    EXPECT_EQ(contentOf(temp / "new"), "");
    EXPECT_EQ(contentOf(temp / "old"), "durable content");
}

TEST_F(CrashSimulation, DataSyncedBeforeLaterWritesKeepsTheSyncedPart) {
    int fd = disk.create(temp / "f");
    disk.syncFolder(temp.path());
    disk.write(fd, "first");
    EXPECT_EQ(disk.system.fdatasync(fd), 0);
    disk.write(fd, " second");
    EXPECT_EQ(disk.system.ftruncate(fd, 3), 0);
    disk.close(fd);
    disk.system.simulateCrash();
    EXPECT_EQ(contentOf(temp / "f"), "first");
}

TEST_F(CrashSimulation, ANewFileWhoseFolderWasNotSyncedIsGone) {
    int fd = disk.create(temp / "synced-data-only");
    disk.write(fd, "x");
    disk.syncFile(fd);
    disk.close(fd);
    disk.system.simulateCrash();
    EXPECT_FALSE(fs::exists(temp / "synced-data-only"));
}

TEST_F(CrashSimulation, ARenameWithoutFolderSyncIsUndone) {
    velto::test::writeFile(temp / "a", "A");
    velto::test::writeFile(temp / "replaced", "R");
    disk.rename(temp / "a", temp / "b");
    disk.rename(temp / "b", temp / "replaced");
    disk.system.simulateCrash();
    EXPECT_EQ(storage::test::listNames(temp.path()), (std::vector<std::string>{"a", "replaced"}));
    EXPECT_EQ(contentOf(temp / "a"), "A");
    EXPECT_EQ(contentOf(temp / "replaced"), "R");
}

TEST_F(CrashSimulation, ARenameAcrossFoldersWaitsForBothFolders) {
    fs::create_directories(temp / "from");
    fs::create_directories(temp / "to");
    velto::test::writeFile(temp / "from" / "a", "A");
    velto::test::writeFile(temp / "from" / "b", "B");
    disk.rename(temp / "from" / "a", temp / "to" / "a");
    disk.rename(temp / "from" / "b", temp / "to" / "b");
    disk.syncFolder(temp / "to");
    disk.syncFolder(temp / "from");
    // Only the destination synced: not durable yet.
    disk.rename(temp / "to" / "a", temp / "from" / "a2");
    disk.syncFolder(temp / "from");
    disk.system.simulateCrash();
    EXPECT_EQ(storage::test::listNames(temp / "from"), std::vector<std::string>{});
    EXPECT_EQ(storage::test::listNames(temp / "to"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(contentOf(temp / "to" / "a"), "A");
}

TEST_F(CrashSimulation, RemovalsWithoutFolderSyncComeBackAsLastSynced) {
    velto::test::writeFile(temp / "file", "kept");
    fs::create_directories(temp / "folder");
    fs::create_symlink("target", temp / "link");
    // Changed after its last sync, then removed: it comes back as it was at the sync.
    int fd = disk.open(temp / "file", O_WRONLY | O_TRUNC);
    disk.write(fd, "not durable");
    disk.close(fd);
    disk.unlink(temp / "file");
    disk.unlink(temp / "folder", AT_REMOVEDIR);
    disk.unlink(temp / "link");
    disk.system.simulateCrash();
    EXPECT_EQ(contentOf(temp / "file"), "kept");
    EXPECT_TRUE(fs::is_directory(temp / "folder"));
    EXPECT_EQ(fs::read_symlink(temp / "link"), "target");
}

TEST_F(CrashSimulation, AFolderMadeWithoutParentSyncGoesWithItsContent) {
    disk.mkdir(temp / "dir");
    disk.writeFile(temp / "dir" / "inner", "x");
    disk.syncFolder(temp / "dir");
    disk.system.simulateCrash();
    EXPECT_FALSE(fs::exists(temp / "dir"));
}

TEST_F(CrashSimulation, WithEverySyncEverythingSurvives) {
    int fd = disk.create(temp / "staging");
    disk.write(fd, "new content");
    disk.syncFile(fd);
    disk.close(fd);
    velto::test::writeFile(temp / "target", "old");
    disk.rename(temp / "staging", temp / "target");
    disk.mkdir(temp / "dir");
    disk.unlink(temp / "dir", AT_REMOVEDIR);
    disk.mkdir(temp / "kept");
    disk.syncFolder(temp.path());
    disk.system.simulateCrash();
    EXPECT_EQ(storage::test::listNames(temp.path()), (std::vector<std::string>{"kept", "target"}));
    EXPECT_EQ(contentOf(temp / "target"), "new content");

    // Tracking starts afresh: a second crash takes nothing that the first left.
    disk.system.simulateCrash();
    EXPECT_EQ(contentOf(temp / "target"), "new content");
}

}  // namespace
}  // namespace velto::test
