#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core::steprunnertreeconcurrency {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Execution = StepRunner::Context::Execution;

const base::Uuid kRecord = *base::Uuid::parse("1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
constexpr std::int64_t kStep = 2;
// Large enough to be streamed with the hash and the writes on helpers.
constexpr std::size_t kLarge = (9 << 20) + 12345;

// A library with a source tree holding a large file, copied through a file system on which
// the kernel copies nothing (as between two volumes), so every byte is streamed.
class StepRunnerTreeConcurrencyTest : public ::testing::Test {
protected:
    StepRunnerTreeConcurrencyTest()
        : library(dir / "Library"),
          source(library / "src"),
          to(library / "dst"),
          disk(std::make_shared<test::FaultInjectingFileSystem>()) {
        fs::create_directories(library);
        fs::create_directories(dir / "pkg" / "bubbles");
        StoreLayout layout{dir / "pkg" / "bubbles"};
        auto root = storage::LibraryRoot::open(disk, library);
        auto journal = std::make_shared<JournalDirectory>(layout.journal(root));
        fs::create_directories(layout.journal(root));
        JournalPaths paths(root,
                           StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
                           {dir / "trash"}, std::move(journal));
        runner.emplace(std::move(paths), std::vector<base::Uuid>{}, nullptr,
                       [](const fs::path& url) { return url; });
        std::string large(kLarge, '\0');
        for (std::size_t i = 0; i < large.size(); ++i)
            large[i] = static_cast<char>((i * 2654435761u) >> 11);
        test::writeFile(source / "small.txt", "small");
        test::writeFile(source / "big" / "large.bin", large);
        op.op = Kind::copyTree;
        op.path = source.string();
        op.to = to.string();
        op.manifest = JournalTreeManifest::read(source, *disk);
    }

    // Streams every copy; `hook` may fail chosen calls besides.
    void streamOnly(std::function<long(const test::FsCallInfo&)> hook = {}) {
        disk->setHook([hook = std::move(hook)](const test::FsCallInfo& call) -> long {
            if (call.call == test::FsCall::ficlone || call.call == test::FsCall::copyFileRange) {
                return -EXDEV;
            }
            return hook ? hook(call) : 0;
        });
    }

    std::optional<JournalError> runError() {
        return test::errorOf<JournalError>([&] {
            runner->run(op, StepRunner::Context{kRecord, kStep, Execution::initial}, false,
                        [](const JournalOperation&) {});
        });
    }

    fs::path temporaryOf(const fs::path& file) const {
        // The large file is the third entry: the root, "big", then "big/large.bin".
        return file.parent_path() / (".velto-" + kRecord.uuidString() + "-2-2.tmp");
    }

    test::TempDir dir;
    fs::path library;
    fs::path source;
    fs::path to;
    std::shared_ptr<test::FaultInjectingFileSystem> disk;
    std::optional<StepRunner> runner;
    JournalOperation op;
};

TEST_F(StepRunnerTreeConcurrencyTest, ALargeFileStreamedAcrossVolumesIsCopiedExactly) {
    streamOnly();
    EXPECT_EQ(runError(), std::nullopt);
    disk->setHook({});
    EXPECT_TRUE(op.manifest->check(to, false, *disk));
    EXPECT_TRUE(test::readFile(to / "big" / "large.bin") ==
                test::readFile(source / "big" / "large.bin"));
}

TEST_F(StepRunnerTreeConcurrencyTest, AStreamedCopyFailsAsOneReadAndWrittenInTurn) {
    const fs::path large = to / "big" / "large.bin";
    struct Case {
        const char* what;
        int failingWrite;  // 1 for the first write into the large file's temporary; 0: none
        int failingRead;   // likewise for reads of the source
        JournalError expected;
    };
    const Case cases[] = {
        {"a write fails", 3, 0, JournalError::io(temporaryOf(large), ENOSPC)},
        {"a read fails", 0, 4, JournalError::io(source / "big" / "large.bin", EIO)},
        // The pieces read before a failed read are written first; a failed write among them
        // is what the copy reports.
        {"a write fails before a read does", 2, 3, JournalError::io(temporaryOf(large), ENOSPC)},
    };
    for (const Case& c : cases) {
        fs::remove_all(to);
        std::atomic<int> writes{0}, reads{0};
        streamOnly([&](const test::FsCallInfo& call) -> long {
            // Only the large file's pieces are a full mebibyte.
            if (call.count != (1u << 20)) return 0;
            if (call.call == test::FsCall::write && ++writes == c.failingWrite) return -ENOSPC;
            if (call.call == test::FsCall::pread && ++reads == c.failingRead) return -EIO;
            return 0;
        });
        EXPECT_EQ(runError(), c.expected) << c.what;
        disk->setHook({});
        // The half-made copy left no temporary behind, and was never put in place.
        EXPECT_FALSE(fs::exists(temporaryOf(large))) << c.what;
        EXPECT_FALSE(fs::exists(large)) << c.what;
    }
}

TEST_F(StepRunnerTreeConcurrencyTest, ALargeSourceChangedAfterPlanningIsNeverPublished) {
    std::string changed = test::readFile(source / "big" / "large.bin");
    changed[kLarge - 7] ^= 1;
    test::writeFile(source / "big" / "large.bin", changed);
    streamOnly();
    EXPECT_EQ(runError(), JournalError::treeChanged(source / "big" / "large.bin"));
    disk->setHook({});
    EXPECT_FALSE(fs::exists(to / "big" / "large.bin"));
    EXPECT_FALSE(fs::exists(temporaryOf(to / "big" / "large.bin")));
}

// Five more large files beside the first: the root, "big", "big/large.bin", "big/m0.bin" to
// "big/m4.bin" (entries 3 to 7), then "small.txt".
class StepRunnerTreeConcurrencyManyTest : public StepRunnerTreeConcurrencyTest {
protected:
    StepRunnerTreeConcurrencyManyTest() {
        const std::string first = test::readFile(source / "big" / "large.bin");
        for (int k = 0; k < 5; ++k) {
            std::string content = first;
            content[static_cast<std::size_t>(k) * 4099] ^= static_cast<char>(k + 1);
            test::writeFile(large(k, source), content);
        }
        op.manifest = JournalTreeManifest::read(source, *disk);
    }

    static fs::path large(int k, const fs::path& root) {
        return root / "big" / ("m" + std::to_string(k) + ".bin");
    }

    static std::string temporaryName(std::size_t index) {
        return ".velto-" + kRecord.uuidString() + "-2-" + std::to_string(index) + ".tmp";
    }

    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        for (const auto& item : fs::recursive_directory_iterator(to)) {
            if (item.path().filename().string().starts_with(".velto-")) found.push_back(item);
        }
        return found;
    }
};

TEST_F(StepRunnerTreeConcurrencyManyTest, LargeFilesAreCopiedSideBySideAndPlacedInTreeOrder) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor copies in turn";
    std::mutex mutex;
    std::condition_variable changed;
    bool secondStarted = false;
    bool overlapped = false;
    std::vector<std::string> placed;
    streamOnly([&](const test::FsCallInfo& call) -> long {
        std::unique_lock lock(mutex);
        if (call.call == test::FsCall::renameat2) placed.emplace_back(call.newPath);
        if (call.call != test::FsCall::openat || !(call.flags & O_CREAT)) return 0;
        if (call.path == temporaryName(3)) {
            secondStarted = true;
            changed.notify_all();
        }
        // The first large file is not begun until the second one is: copied one after the
        // other, it would wait here in vain.
        if (call.path == temporaryName(2) && !overlapped) {
            overlapped =
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return secondStarted; });
        }
        return 0;
    });
    EXPECT_EQ(runError(), std::nullopt);
    disk->setHook({});
    EXPECT_TRUE(overlapped);
    EXPECT_TRUE(op.manifest->check(to, false, *disk));
    EXPECT_EQ(placed, (std::vector<std::string>{"large.bin", "m0.bin", "m1.bin", "m2.bin", "m3.bin",
                                                "m4.bin", "small.txt"}));
    EXPECT_TRUE(leftovers().empty());
}

// A failure is the one the first failing file in tree order meets; the files before it are
// in place, none after it, and no temporary of a copy under way stays behind.
TEST_F(StepRunnerTreeConcurrencyManyTest, AFailureAmongLargeFilesCopiedSideBySideIsTheFirstInTurn) {
    struct Case {
        const char* what;
        int changedSource;      // that large file edited after planning; -1: none
        std::size_t noRoomFor;  // the entry whose temporary cannot be made; 0: none
        JournalError expected;
        std::size_t placedBefore;  // large files m0... in place
    };
    const Case cases[] = {
        {"a later source changed", 2, 0, JournalError::treeChanged(large(2, source)), 2},
        {"the first temporary", -1, 2, JournalError::io(to / "big" / temporaryName(2), ENOSPC), 0},
        {"both: the earlier wins", 3, 4, JournalError::io(to / "big" / temporaryName(4), ENOSPC),
         1},
    };
    for (const Case& c : cases) {
        fs::remove_all(to);
        std::string original;
        if (c.changedSource >= 0) {
            original = test::readFile(large(c.changedSource, source));
            std::string edited = original;
            edited[kLarge / 2] ^= 1;
            test::writeFile(large(c.changedSource, source), edited);
        }
        streamOnly([&](const test::FsCallInfo& call) -> long {
            return c.noRoomFor != 0 && call.call == test::FsCall::openat &&
                           call.path == temporaryName(c.noRoomFor)
                       ? -ENOSPC
                       : 0;
        });
        EXPECT_EQ(runError(), c.expected) << c.what;
        disk->setHook({});
        if (c.changedSource >= 0) test::writeFile(large(c.changedSource, source), original);
        EXPECT_EQ(fs::exists(to / "big" / "large.bin"), c.noRoomFor != 2) << c.what;
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(fs::exists(large(k, to)), static_cast<std::size_t>(k) < c.placedBefore)
                << c.what << " " << k;
        }
        EXPECT_FALSE(fs::exists(to / "small.txt")) << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
}

}  // namespace
}  // namespace velto::core::steprunnertreeconcurrency
