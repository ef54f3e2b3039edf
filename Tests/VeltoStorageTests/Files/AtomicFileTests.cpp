#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::readFile;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using velto::test::writeFile;
using Synced = WriteReceipt::Synced;
using velto::test::FsCall;
using velto::test::FsCallInfo;

bool hasStagingLeft(const fs::path& folder) {
    for (const auto& name : test::listNames(folder)) {
        if (name.starts_with(".velto-")) return true;
    }
    return false;
}

class AtomicFileTest : public ::testing::Test {
protected:
    TempDir temp;
    std::shared_ptr<velto::test::FaultInjectingFileSystem> fs =
        std::make_shared<velto::test::FaultInjectingFileSystem>();
    AtomicFile atomic{test::environmentWith(fs)};

    void failCall(FsCall which, long error) {
        fs->setHook([which, error](const FsCallInfo& call) -> long {
            return call.call == which ? error : 0;
        });
    }
};

TEST_F(AtomicFileTest, WriteReplacesContentAndReportsWhatWasSynced) {
    fs::path target = temp / "a.json";
    WriteReceipt receipt = atomic.write("one", target, Durability::visible);
    EXPECT_EQ(receipt,
              (WriteReceipt{Durability::visible, Synced::notRequested, Synced::notRequested}));
    EXPECT_EQ(fs->count(FsCall::fsync) + fs->count(FsCall::fdatasync), 0);
    EXPECT_EQ(readFile(target), "one");

    receipt = atomic.write("two", target, Durability::full);
    EXPECT_EQ(receipt, (WriteReceipt{Durability::full, Synced::dedicated, Synced::dedicated}));
    EXPECT_EQ(readFile(target), "two");
    receipt = atomic.write("", target, Durability::barrier);
    EXPECT_EQ(receipt, (WriteReceipt{Durability::barrier, Synced::dedicated, Synced::dedicated}));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_FALSE(hasStagingLeft(temp.path()));
}

TEST_F(AtomicFileTest, VolumeRefusingTheDedicatedSyncFallsBack) {
    int ordinary = 0;
    SyncOperations operations{[](int, Durability) { return -ENOTSUP; },
                              [&](int fd) {
                                  ++ordinary;
                                  return fs->fsync(fd);
                              }};
    auto environment = test::environmentWith(fs);
    AtomicFile refusing(StagedWrite(environment, operations, StagedWrite::liveClone(fs)),
                        FileStream::over(fs));
    WriteReceipt receipt = refusing.write("x", temp / "f", Durability::full);
    EXPECT_EQ(receipt, (WriteReceipt{Durability::full, Synced::fsyncFallback, Synced::dedicated}));
    EXPECT_EQ(ordinary, 2);  // the file's fallback and the folder's sync
}

TEST_F(AtomicFileTest, RecordOnlyRecordsBothSyncs) {
    auto recorder = std::make_shared<test::RecordingSyncRecorder>();
    AtomicFile recording(
        test::environmentWith(fs, StorageEnvironment::SyncPolicy::recordOnly(recorder)));
    WriteReceipt receipt = recording.write("x", temp / "f", Durability::full);
    EXPECT_EQ(receipt,
              (WriteReceipt{Durability::full, Synced::recordedOnly, Synced::recordedOnly}));
    EXPECT_FALSE(receipt.isDurable());
    EXPECT_EQ(fs->count(FsCall::fsync) + fs->count(FsCall::fdatasync), 0);
    auto requests = recorder->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].second, SyncRequest::file(Durability::full));
    EXPECT_TRUE(fs::path(requests[0].first).filename().string().starts_with(".velto-"));
    EXPECT_EQ(requests[1], (std::pair{temp.path().string(), SyncRequest::directory()}));
}

TEST_F(AtomicFileTest, UniqueStagingNames) {
    std::string name = StagedWrite::uniqueStagingName();
    ASSERT_EQ(name.size(), 7u + 36u + 4u);
    EXPECT_TRUE(name.starts_with(".velto-"));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(name.substr(7, 36).find_first_not_of("0123456789ABCDEF-"), std::string::npos);
    EXPECT_EQ(name[7 + 14], '4');
    EXPECT_NE(name, StagedWrite::uniqueStagingName());
}

TEST_F(AtomicFileTest, PermissionsOfNewAndExistingTargets) {
    struct Case {
        CreationMode mode;
        mode_t mask;
        std::optional<mode_t> existing;
        mode_t expected;
    } cases[] = {
        {CreationMode::systemDefault(), 022, std::nullopt, 0644},
        {CreationMode::systemDefault(), 077, std::nullopt, 0600},
        {CreationMode::privateFile(), 0, std::nullopt, 0600},
        {CreationMode::privateFile(), 077, std::nullopt, 0600},
        {CreationMode::exact(0640), 077, std::nullopt, 0640},
        {CreationMode::exact(04755), 022, std::nullopt, 04755},
        {CreationMode::systemDefault(), 022, 0640, 0640},
        {CreationMode::privateFile(), 022, 0640, 0640},
        {CreationMode::exact(0600), 022, 0644, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path target = temp / ("t" + std::to_string(n++));
        if (c.existing) {
            writeFile(target, "old");
            ::chmod(target.c_str(), *c.existing);
        }
        test::ScopedUmask mask(c.mask);
        atomic.write("new", target, Durability::visible, c.mode);
        EXPECT_EQ(test::permissionsOf(target), c.expected) << target;
    }
}

TEST_F(AtomicFileTest, ReplaceCopiesWithTheRequestedBits) {
    fs::path source = temp / "source";
    std::string content(3 << 20, 'c');
    writeFile(source, content);
    ::chmod(source.c_str(), 0600);
    struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);

    test::ScopedUmask mask(022);
    WriteReceipt receipt = atomic.replace(source, temp / "new", Durability::full);
    EXPECT_EQ(receipt.file, Synced::dedicated);
    EXPECT_EQ(readFile(temp / "new"), content);
    EXPECT_EQ(test::permissionsOf(temp / "new"), 0644u);  // a new file's bits, not the source's
    struct stat copied {};
    ::stat((temp / "new").c_str(), &copied);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1100000000);

    atomic.replace(source, temp / "exact", Durability::visible, CreationMode::exact(0604));
    EXPECT_EQ(test::permissionsOf(temp / "exact"), 0604u);
    EXPECT_FALSE(hasStagingLeft(temp.path()));
}

TEST_F(AtomicFileTest, ReplaceStreamsWhereTheVolumeCannotCloneOrCopyInKernel) {
    fs::path source = temp / "source";
    writeFile(source, "streamed content");
    fs->setHook([](const FsCallInfo& call) -> long {
        if (call.call == FsCall::ficlone) return -EOPNOTSUPP;
        if (call.call == FsCall::copyFileRange) return -EXDEV;
        return 0;
    });
    atomic.replace(source, temp / "target", Durability::visible);
    EXPECT_EQ(readFile(temp / "target"), "streamed content");
    EXPECT_GT(fs->count(FsCall::read), 0);
    EXPECT_FALSE(hasStagingLeft(temp.path()));
}

// A file of `length` bytes that is a hole but for `marker` at `offset`.
void writeSparse(const fs::path& path, off_t length, off_t offset, const std::string& marker) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), offset),
              static_cast<ssize_t>(marker.size()));
    ::close(fd);
}

TEST_F(AtomicFileTest, AKernelCopyKeepsTheHolesOfASparseSource) {
    const fs::path source = temp / "sparse";
    constexpr off_t kLength = off_t{256} << 20;
    writeSparse(source, kLength, kLength / 2, "marker");
    AtomicFile real(test::environmentWith(realFileSystem()));
    real.replace(source, temp / "copy", Durability::full);
    struct stat copied {};
    ASSERT_EQ(::stat((temp / "copy").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, kLength);
    EXPECT_LT(copied.st_blocks * 512, off_t{16} << 20) << "the holes were written out";
    EXPECT_EQ(ContentHash::sha256File(*realFileSystem(), temp / "copy"),
              ContentHash::sha256File(*realFileSystem(), source));
}

TEST_F(AtomicFileTest, AStreamedCopyAfterAFailedKernelCopyStillStartsAtTheBeginning) {
    // Finding the first data of the source moves its offset past the leading hole.
    const fs::path source = temp / "sparse";
    writeSparse(source, off_t{1} << 20, off_t{512} << 10, "data");
    fs->setHook([](const FsCallInfo& call) -> long {
        if (call.call == FsCall::ficlone) return -EOPNOTSUPP;
        if (call.call == FsCall::copyFileRange) return -EXDEV;
        return 0;
    });
    atomic.replace(source, temp / "copy", Durability::visible);
    EXPECT_GT(fs->count(FsCall::lseek), 0);
    EXPECT_EQ(readFile(temp / "copy"), readFile(source));
}

TEST_F(AtomicFileTest, ReplaceReportsSourceTimesThatCannotBeCopied) {
    const fs::path source = temp / "source";
    const fs::path target = temp / "target";
    writeFile(source, "streamed content");
    writeFile(target, "old");
    struct Case {
        FsCall failing;
        long error;
        StorageError expected;
    } cases[] = {
        {FsCall::statx, -EIO, StorageError::io(source.string(), EIO)},
        {FsCall::futimens, -EPERM, StorageError::io(target.string(), EPERM)},
    };
    for (const auto& c : cases) {
        bool copied = false;
        fs->setHook([&](const FsCallInfo& call) -> long {
            if (call.call == FsCall::ficlone) return -EOPNOTSUPP;
            if (call.call == FsCall::copyFileRange) return -EXDEV;
            if (call.call == FsCall::write) copied = true;
            // After the streamed copy, the source's times are read and set on the copy.
            return copied && call.call == c.failing ? c.error : 0;
        });
        EXPECT_EQ(storageErrorOf([&] { atomic.replace(source, target, Durability::visible); }),
                  c.expected)
            << velto::test::fsCallName(c.failing);
        EXPECT_EQ(readFile(target), "old");
        EXPECT_FALSE(hasStagingLeft(temp.path()));
    }
}

TEST_F(AtomicFileTest, ReplaceRefusesASourceThatIsNotARegularFileBeforeCreatingAnything) {
    fs::create_directories(temp / "dir");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    for (const char* name : {"dir", "fifo"}) {
        EXPECT_EQ(storageErrorOf(
                      [&] { atomic.replace(temp / name, temp / "target", Durability::visible); }),
                  StorageError::io((temp / name).string(), EINVAL));
    }
    EXPECT_FALSE(fs::exists(temp / "target"));
    EXPECT_FALSE(hasStagingLeft(temp.path()));
}

TEST_F(AtomicFileTest, MissingFolderIsAnIoErrorOfTheTarget) {
    fs::path target = temp / "missing" / "f";
    EXPECT_EQ(storageErrorOf([&] { atomic.write("x", target, Durability::full); }),
              StorageError::io(target.string(), ENOENT));
}

TEST_F(AtomicFileTest, OccupiedNamedStagingIsLeftAlone) {
    fs::path staging = temp / "staging.tmp";
    writeFile(staging, "someone else's");
    EXPECT_EQ(storageErrorOf([&] {
                  atomic.write("x", temp / "f", Durability::full, CreationMode::systemDefault(),
                               Staging::named(staging));
              }),
              StorageError::stagingOccupied(staging.string()));
    EXPECT_EQ(readFile(staging), "someone else's");
    EXPECT_FALSE(fs::exists(temp / "f"));

    // A named staging file in another folder works and leaves nothing behind.
    fs::create_directories(temp / "stage");
    atomic.write("y", temp / "f", Durability::full, CreationMode::systemDefault(),
                 Staging::named(temp / "stage" / "s.tmp"));
    EXPECT_EQ(readFile(temp / "f"), "y");
    EXPECT_TRUE(test::listNames(temp / "stage").empty());
}

TEST_F(AtomicFileTest, FailuresRemoveTheStagingFileAndKeepTheOldContent) {
    fs::path target = temp / "f";
    writeFile(target, "old");
    struct Case {
        FsCall call;
        long error;
        StorageError expected;
    } cases[] = {
        {FsCall::write, -ENOSPC, StorageError::io(target.string(), ENOSPC)},
        {FsCall::write, -EIO, StorageError::io(target.string(), EIO)},
        {FsCall::fchmod, -EPERM, StorageError::io(target.string(), EPERM)},
        {FsCall::fsync, -EIO, StorageError::io(target.string(), EIO)},
        {FsCall::close, -EIO, StorageError::io(target.string(), EIO)},
        {FsCall::renameat2, -EIO, StorageError::io(target.string(), EIO)},
        {FsCall::openat, -EMFILE, StorageError::io(target.string(), EMFILE)},
    };
    for (const auto& c : cases) {
        failCall(c.call, c.error);
        EXPECT_EQ(storageErrorOf([&] {
                      atomic.write("new", target, Durability::full, CreationMode::exact(0644));
                  }),
                  c.expected)
            << velto::test::fsCallName(c.call);
        fs->setHook({});
        EXPECT_EQ(readFile(target), "old");
        EXPECT_FALSE(hasStagingLeft(temp.path())) << velto::test::fsCallName(c.call);
    }
}

TEST_F(AtomicFileTest, AFailingCleanupIsWhatGetsReported) {
    fs::path target = temp / "f";
    std::string staging;
    fs->setHook([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::openat && std::string_view(call.path).starts_with(".velto-")) {
            staging = std::string(call.path);
        }
        if (call.call == FsCall::write) return -ENOSPC;
        if (call.call == FsCall::unlinkat) return -EACCES;
        return 0;
    });
    auto error = storageErrorOf([&] { atomic.write("x", target, Durability::visible); });
    ASSERT_FALSE(staging.empty());
    EXPECT_EQ(error, StorageError::io((temp / staging).string(), EACCES));
    fs->setHook({});
    ::unlink((temp / staging).c_str());
}

TEST_F(AtomicFileTest, FolderSyncFailureAfterPublishingIsUnconfirmed) {
    fs::path target = temp / "f";
    int fsyncs = 0;
    fs->setHook([&](const FsCallInfo& call) -> long {
        if (call.call == FsCall::fsync && ++fsyncs == 2) return -EIO;
        return 0;
    });
    EXPECT_EQ(storageErrorOf([&] { atomic.write("new", target, Durability::full); }),
              StorageError::unconfirmed(temp.path().string(), EIO));
    EXPECT_EQ(readFile(target), "new");
}

TEST_F(AtomicFileTest, WritesContinueAfterShortAndInterruptedWrites) {
    std::string content(100000, 'w');
    int writes = 0;
    fs->setHook([&](const FsCallInfo& call) -> long {
        if (call.call != FsCall::write) return 0;
        return ++writes % 3 == 0 ? -EINTR : 777;
    });
    atomic.write(content, temp / "f", Durability::visible);
    EXPECT_EQ(readFile(temp / "f"), content);
}

TEST_F(AtomicFileTest, NotWritableTargetsAndFolders) {
    fs::create_directories(temp / "locked");
    writeFile(temp / "locked" / "existing", "x");
    writeFile(temp / "readonly", "x");
    ::chmod((temp / "readonly").c_str(), 0444);
    ::chmod((temp / "locked").c_str(), 0555);
    // The mode check holds even for root.
    EXPECT_EQ(storageErrorOf([&] { atomic.write("y", temp / "readonly", Durability::visible); }),
              StorageError::notWritable((temp / "readonly").string()));
    EXPECT_EQ(
        storageErrorOf([&] { atomic.write("y", temp / "locked" / "new", Durability::visible); }),
        StorageError::notWritable((temp / "locked").string()));
    EXPECT_EQ(
        storageErrorOf([&] { Writability::check(*realFileSystem(), temp / "locked" / "a" / "b"); }),
        StorageError::notWritable((temp / "locked").string()));
    EXPECT_EQ(storageErrorOf(
                  [&] { Writability::check(*realFileSystem(), temp / "locked" / "existing"); }),
              StorageError::notWritable((temp / "locked").string()));
    EXPECT_NO_THROW(Writability::check(*realFileSystem(), temp / "new" / "deeper"));
    EXPECT_EQ(storageErrorOf(
                  [&] { atomic.write("y", temp / "locked" / "a" / "b", Durability::visible); }),
              StorageError::notWritable((temp / "locked").string()));

    // The access check: a folder with write bits that this user may not write.
    fs::create_directories(temp / "rootsOnly");
    ::chmod((temp / "rootsOnly").c_str(), 0755);
    fs::path target = temp / "rootsOnly" / "f";
    int status = velto::test::runUnprivileged([&] {
        AtomicFile plain(StorageEnvironment::system(velto::test::realFileSystem()));
        try {
            plain.write("x", target, Durability::visible);
            return 1;
        } catch (const StorageError& error) {
            return error == StorageError::notWritable((temp / "rootsOnly").string()) ? 0 : 2;
        }
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST_F(AtomicFileTest, ExclusiveRename) {
    writeFile(temp / "a", "A");
    writeFile(temp / "b", "B");
    EXPECT_EQ(storageErrorOf([&] { atomic.rename(temp / "a", temp / "b"); }),
              StorageError::io((temp / "b").string(), EEXIST));
    EXPECT_EQ(readFile(temp / "a"), "A");
    EXPECT_EQ(readFile(temp / "b"), "B");

    fs->clear();
    atomic.rename(temp / "a", temp / "c");
    EXPECT_EQ(readFile(temp / "c"), "A");
    EXPECT_FALSE(fs::exists(temp / "a"));
    EXPECT_EQ(fs->count(FsCall::fsync), 1);  // one folder, synced once

    fs::create_directories(temp / "sub");
    fs->clear();
    atomic.rename(temp / "c", temp / "sub" / "c");
    EXPECT_EQ(fs->count(FsCall::fsync), 2);

    EXPECT_EQ(storageErrorOf([&] { atomic.rename(temp / "missing", temp / "x"); }),
              StorageError::io((temp / "x").string(), ENOENT));
}

TEST_F(AtomicFileTest, ExclusiveRenameWithoutNoReplaceSupportLinksAndUnlinks) {
    writeFile(temp / "a", "A");
    writeFile(temp / "b", "B");
    fs->setHook([](const FsCallInfo& call) -> long {
        return call.call == FsCall::renameat2 && call.flags == RENAME_NOREPLACE ? -EINVAL : 0;
    });
    EXPECT_EQ(storageErrorOf([&] { atomic.rename(temp / "a", temp / "b"); }),
              StorageError::io((temp / "b").string(), EEXIST));
    EXPECT_EQ(readFile(temp / "b"), "B");
    atomic.rename(temp / "a", temp / "c");
    EXPECT_EQ(readFile(temp / "c"), "A");
    EXPECT_FALSE(fs::exists(temp / "a"));
}

TEST_F(AtomicFileTest, RenameAcrossVolumes) {
    writeFile(temp / "a", "A");
    failCall(FsCall::renameat2, -EXDEV);
    EXPECT_EQ(storageErrorOf([&] { atomic.rename(temp / "a", temp / "b"); }),
              StorageError::crossVolume());
}

TEST_F(AtomicFileTest, RenameSameItemChangesSpellingButNeverReplacesAnotherItem) {
    writeFile(temp / "note.md", "mine");
    atomic.renameSameItem(temp / "note.md", temp / "Note.md");
    EXPECT_EQ(readFile(temp / "Note.md"), "mine");
    EXPECT_FALSE(fs::exists(temp / "note.md"));

    // Unicode normalisation change of the name.
    writeFile(temp / "caf\xC3\xA9", "cafe");
    atomic.renameSameItem(temp / "caf\xC3\xA9", temp / "cafe\xCC\x81");
    EXPECT_EQ(readFile(temp / "cafe\xCC\x81"), "cafe");

    // On a case-sensitive volume "NOTE.md" can be another file: it stays.
    writeFile(temp / "NOTE.md", "other");
    EXPECT_EQ(storageErrorOf([&] { atomic.renameSameItem(temp / "Note.md", temp / "NOTE.md"); }),
              StorageError::io((temp / "NOTE.md").string(), EEXIST));
    EXPECT_EQ(readFile(temp / "NOTE.md"), "other");
    // A second hard link is not the same item either.
    fs::create_hard_link(temp / "Note.md", temp / "NOTE.MD");
    EXPECT_EQ(storageErrorOf([&] { atomic.renameSameItem(temp / "Note.md", temp / "NOTE.MD"); }),
              StorageError::io((temp / "NOTE.MD").string(), EEXIST));
    EXPECT_EQ(readFile(temp / "Note.md"), "mine");
}

TEST_F(AtomicFileTest, RemoveAndItsFolderSync) {
    writeFile(temp / "a", "x");
    writeFile(temp / "b", "x");
    fs->clear();
    atomic.remove(temp / "a", Durability::visible);
    EXPECT_EQ(fs->count(FsCall::fsync), 0);
    atomic.remove(temp / "b", Durability::full);
    EXPECT_EQ(fs->count(FsCall::fsync), 1);
    EXPECT_FALSE(fs::exists(temp / "a") || fs::exists(temp / "b"));
    EXPECT_EQ(storageErrorOf([&] { atomic.remove(temp / "a", Durability::full); }),
              StorageError::io((temp / "a").string(), ENOENT));
    fs::create_symlink(temp / "elsewhere", temp / "link");
    EXPECT_EQ(storageErrorOf([&] { atomic.remove(temp / "link", Durability::full); }),
              StorageError::symbolicLink((temp / "link").string()));
    EXPECT_TRUE(fs::is_symlink(temp / "link"));
}

TEST_F(AtomicFileTest, SynchronizeAnExistingFile) {
    writeFile(temp / "f", "x");
    fs::create_directories(temp / "dir");
    fs::create_symlink(temp / "f", temp / "link");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(atomic.synchronize(temp / "f", Durability::visible), Synced::notRequested);
    EXPECT_EQ(fs->count(FsCall::openat2), 0);
    EXPECT_EQ(atomic.synchronize(temp / "f", Durability::full), Synced::dedicated);
    EXPECT_EQ(atomic.synchronize(temp / "f", Durability::barrier), Synced::dedicated);
    EXPECT_EQ(storageErrorOf([&] { atomic.synchronize(temp / "dir", Durability::full); }),
              StorageError::unconfirmed((temp / "dir").string(), EINVAL));
    EXPECT_EQ(storageErrorOf([&] { atomic.synchronize(temp / "fifo", Durability::full); }),
              StorageError::unconfirmed((temp / "fifo").string(), EINVAL));
    EXPECT_EQ(storageErrorOf([&] { atomic.synchronize(temp / "link", Durability::full); }),
              StorageError::symbolicLink((temp / "link").string()));
    EXPECT_EQ(storageErrorOf([&] { atomic.synchronize(temp / "missing", Durability::full); }),
              StorageError::unconfirmed((temp / "missing").string(), ENOENT));

    auto recorder = std::make_shared<test::RecordingSyncRecorder>(SyncAnswer::fallback);
    AtomicFile recording(test::recordingEnvironment(recorder));
    EXPECT_EQ(recording.synchronize(temp / "f", Durability::barrier), Synced::fsyncFallback);
    EXPECT_EQ(recorder->requests()[0],
              (std::pair{(temp / "f").string(), SyncRequest::file(Durability::barrier)}));
}

}  // namespace
}  // namespace velto::storage
