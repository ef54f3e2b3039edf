#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/SyncOperations.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using Synced = WriteReceipt::Synced;

// Sync operations that answer as told and count their calls.
struct ScriptedSync {
    int dedicatedAnswer = 0;
    int ordinaryAnswer = 0;
    int dedicatedCalls = 0;
    int ordinaryCalls = 0;
    Durability lastDurability = Durability::visible;

    SyncOperations operations() {
        return SyncOperations{[this](int, Durability d) {
                                  ++dedicatedCalls;
                                  lastDurability = d;
                                  return dedicatedAnswer;
                              },
                              [this](int) {
                                  ++ordinaryCalls;
                                  return ordinaryAnswer;
                              }};
    }
};

TEST(SyncOperations, PerformWithVisibleMakesNoCall) {
    ScriptedSync script;
    EXPECT_EQ(script.operations().perform(0, Durability::visible, "/x"), Synced::notRequested);
    EXPECT_EQ(script.dedicatedCalls + script.ordinaryCalls, 0);
}

TEST(SyncOperations, PerformFallsBackOnlyWhereTheVolumeRefuses) {
    struct Case {
        int dedicated;
        int ordinary;
        std::optional<Synced> result;
        int errorNumber;
        int ordinaryCalls;
    } cases[] = {
        {0, 0, Synced::dedicated, 0, 0},
        {-EINVAL, 0, Synced::fsyncFallback, 0, 1},
        {-ENOTSUP, 0, Synced::fsyncFallback, 0, 1},
        {-ENOTSUP, -EIO, std::nullopt, EIO, 1},
        {-EIO, 0, std::nullopt, EIO, 0},
        {-ENOSPC, 0, std::nullopt, ENOSPC, 0},
    };
    for (Durability durability : {Durability::full, Durability::barrier}) {
        for (const auto& c : cases) {
            ScriptedSync script{c.dedicated, c.ordinary};
            auto operations = script.operations();
            if (c.result) {
                EXPECT_EQ(operations.perform(3, durability, "/f"), *c.result);
            } else {
                EXPECT_EQ(storageErrorOf([&] { operations.perform(3, durability, "/f"); }),
                          StorageError::unconfirmed("/f", c.errorNumber));
            }
            EXPECT_EQ(script.ordinaryCalls, c.ordinaryCalls);
            EXPECT_EQ(script.lastDurability, durability);
        }
    }
}

TEST(SyncOperations, LiveCallsAreFsyncAndFdatasync) {
    TempDir temp;
    velto::test::writeFile(temp / "f", "x");
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    int fd = ::open((temp / "f").c_str(), O_RDONLY);
    auto operations = SyncOperations::over(fs);
    EXPECT_EQ(operations.perform(fd, Durability::full, temp / "f"), Synced::dedicated);
    EXPECT_EQ(operations.perform(fd, Durability::barrier, temp / "f"), Synced::dedicated);
    EXPECT_EQ(fs->count(velto::test::FsCall::fsync), 1);
    EXPECT_EQ(fs->count(velto::test::FsCall::fdatasync), 1);
    // A descriptor that cannot be synced at all (EINVAL from both) is unconfirmed.
    fs->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::fdatasync ? -EINVAL : 0;
    });
    EXPECT_EQ(operations.perform(fd, Durability::barrier, temp / "f"), Synced::fsyncFallback);
    ::close(fd);
}

TEST(SyncOperations, RecordedAnswers) {
    struct Case {
        SyncRequest request;
        SyncAnswer answer;
        Synced result;
    } cases[] = {
        {SyncRequest::directory(), SyncAnswer::fallback, Synced::recordedOnly},
        {SyncRequest::directory(), SyncAnswer::dedicated, Synced::recordedOnly},
        {SyncRequest::file(Durability::full), SyncAnswer::fallback, Synced::fsyncFallback},
        {SyncRequest::file(Durability::full), SyncAnswer::dedicated, Synced::recordedOnly},
        {SyncRequest::commit(Durability::barrier), SyncAnswer::fallback, Synced::fsyncFallback},
        {SyncRequest::device(), SyncAnswer::dedicated, Synced::recordedOnly},
    };
    for (const auto& c : cases) {
        test::RecordingSyncRecorder recorder(c.answer);
        EXPECT_EQ(SyncOperations::recorded(recorder, "/x", c.request), c.result);
        ASSERT_EQ(recorder.requests().size(), 1u);
        EXPECT_EQ(recorder.requests()[0].second, c.request);
    }
}

TEST(SyncOperations, RecorderFailuresAreUnconfirmed) {
    test::RecordingSyncRecorder recorder;
    recorder.fail = [] { throw std::system_error(ENOSPC, std::generic_category()); };
    EXPECT_EQ(
        storageErrorOf([&] { SyncOperations::recorded(recorder, "/x", SyncRequest::directory()); }),
        StorageError::unconfirmed("/x", ENOSPC));
    recorder.fail = [] { throw std::runtime_error("no"); };
    EXPECT_EQ(
        storageErrorOf([&] { SyncOperations::recorded(recorder, "/x", SyncRequest::directory()); }),
        StorageError::unconfirmed("/x", EIO));
}

TEST(SyncRequest, EqualityIgnoresDurabilityWhereNoneIsCarried) {
    EXPECT_EQ(SyncRequest::file(Durability::full), SyncRequest::file(Durability::full));
    EXPECT_NE(SyncRequest::file(Durability::full), SyncRequest::file(Durability::barrier));
    EXPECT_NE(SyncRequest::file(Durability::full), SyncRequest::commit(Durability::full));
    EXPECT_EQ(SyncRequest::directory(),
              (SyncRequest{SyncRequest::Kind::directory, Durability::visible}));
}

TEST(WriteReceipt, IsDurableUnlessAPartWasOnlyRecorded) {
    const Synced all[] = {Synced::dedicated, Synced::fsyncFallback, Synced::notRequested,
                          Synced::recordedOnly};
    for (Synced file : all) {
        for (Synced directory : all) {
            WriteReceipt receipt{Durability::full, file, directory};
            EXPECT_EQ(receipt.isDurable(),
                      file != Synced::recordedOnly && directory != Synced::recordedOnly);
        }
    }
}

TEST(DirectorySync, RealFolderSyncIsAnFsyncOfTheFolder) {
    TempDir temp;
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    DirectorySync sync(test::environmentWith(fs));
    EXPECT_EQ(sync.synchronize(temp.path(), SyncRequest::directory()), Synced::dedicated);
    EXPECT_EQ(fs->count(velto::test::FsCall::fsync), 1);
    EXPECT_EQ(sync.synchronize(temp.path(), SyncRequest::device()), Synced::dedicated);
    EXPECT_EQ(fs->count(velto::test::FsCall::fsync), 2);
    fs->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::fsync ? -EIO : 0;
    });
    EXPECT_EQ(storageErrorOf([&] { sync.sync(temp.path()); }),
              StorageError::unconfirmed(temp.path().string(), EIO));
}

TEST(DirectorySync, MissingFolderFailsUnderEitherPolicy) {
    TempDir temp;
    auto recorder = std::make_shared<test::RecordingSyncRecorder>();
    for (const auto& environment : {StorageEnvironment::system(velto::test::realFileSystem()),
                                    test::recordingEnvironment(recorder)}) {
        DirectorySync sync(environment);
        EXPECT_EQ(storageErrorOf([&] { sync.sync(temp / "missing"); }),
                  StorageError::unconfirmed((temp / "missing").string(), ENOENT));
    }
    EXPECT_TRUE(recorder->requests().empty());
}

TEST(DirectorySync, FolderReachedThroughALinkIsRefused) {
    TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    DirectorySync sync(test::environmentWith(fs));
    for (const fs::path& path : {temp / "link", temp / "link" / "."}) {
        EXPECT_EQ(storageErrorOf([&] { sync.sync(path); }),
                  StorageError::symbolicLink(path.string()));
    }
    EXPECT_EQ(fs->count(velto::test::FsCall::fsync), 0);
}

TEST(DirectorySync, RecordOnlyHandsTheFolderToTheRecorder) {
    TempDir temp;
    auto recorder = std::make_shared<test::RecordingSyncRecorder>(SyncAnswer::fallback);
    DirectorySync sync(test::recordingEnvironment(recorder));
    EXPECT_EQ(sync.synchronize(temp.path(), SyncRequest::directory()), Synced::recordedOnly);
    EXPECT_EQ(sync.synchronize(temp.path(), SyncRequest::device()), Synced::fsyncFallback);
    EXPECT_EQ(recorder->paths(SyncRequest::Kind::directory),
              std::vector<std::string>{temp.path().string()});
}

TEST(DirectorySync, FlushDeviceGoesThroughTheNearestFolder) {
    TempDir temp;
    fs::create_directories(temp / "dir");
    velto::test::writeFile(temp / "dir" / "file", "x");
    auto recorder = std::make_shared<test::RecordingSyncRecorder>();
    DirectorySync sync(test::recordingEnvironment(recorder));
    sync.flushDevice(temp / "dir" / "missing" / "deeper");
    sync.flushDevice(temp / "dir" / "file");
    sync.flushDevice(temp / "dir");
    EXPECT_EQ(recorder->paths(SyncRequest::Kind::device),
              (std::vector<std::string>{(temp / "dir").string(), (temp / "dir").string(),
                                        (temp / "dir").string()}));
    EXPECT_EQ(DirectorySync(StorageEnvironment::system(velto::test::realFileSystem()))
                  .flushDevice(temp / "dir" / "file"),
              Synced::dedicated);
}

}  // namespace
}  // namespace velto::storage
