#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core::steprunnertree {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using State = StepRunner::State;
using Execution = StepRunner::Context::Execution;
using Point = JournalTestHooks::Point;

const base::Uuid kRecord = *base::Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
constexpr std::int64_t kStep = 3;

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return test::errorOf<JournalError>(std::forward<Body>(body));
}

mode_t modeOf(const fs::path& url) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(url.c_str(), &status), 0) << url;
    return status.st_mode & 0777;
}

// A library holding a source tree; the runner works through a file system that can fail or
// watch chosen calls, and reports its tree points to `points` (a handler may stop it there).
class StepRunnerTreeTest : public ::testing::Test {
protected:
    StepRunnerTreeTest()
        : library(dir / "Library"),
          source(library / "src"),
          plain(library / "dst"),
          staging(library / (".velto-copy-" + kRecord.uuidString() + "-3")),
          layout{dir / "pkg" / "bubbles"},
          disk(std::make_shared<test::FaultInjectingFileSystem>()),
          hooks(std::make_shared<JournalTestHooks>()),
          runner(make()) {
        hooks->setHandler([this](const Point& point) {
            points.push_back(point);
            if (stopAt && points.size() == *stopAt) throw JournalAbort();
        });
    }

    StepRunner make() {
        fs::create_directories(library);
        fs::create_directories(dir / "pkg" / "bubbles");
        auto root = storage::LibraryRoot::open(disk, library);
        auto journal = std::make_shared<JournalDirectory>(layout.journal(root));
        fs::create_directories(layout.journal(root));
        JournalPaths paths(root,
                           StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
                           {dir / "trash"}, std::move(journal));
        return StepRunner(std::move(paths), {}, hooks, [](const fs::path& url) { return url; });
    }

    // A tree with an empty folder, an empty file, a read-only folder and hidden items.
    void makeSource() {
        fs::create_directories(source / "empty");
        test::writeFile(source / "a.txt", "alpha");
        test::writeFile(source / "blank", "");
        test::writeFile(source / "docs" / ".hidden", "h");
        test::writeFile(source / "docs" / "deep" / "b.md", std::string(70000, 'b'));
        test::writeFile(source / "locked" / "c.bin", "gamma");
        ::chmod((source / "a.txt").c_str(), 0640);
        ::chmod((source / "locked" / "c.bin").c_str(), 0444);
        ::chmod((source / "docs" / "deep").c_str(), 0700);
        ::chmod((source / "locked").c_str(), 0555);
        ::chmod(source.c_str(), 0755);
    }

    JournalOperation copyOperation(const fs::path& to, bool marker) {
        JournalOperation op;
        op.op = Kind::copyTree;
        op.path = source.string();
        op.to = to.string();
        op.manifest = JournalTreeManifest::read(source, *disk);
        if (marker) op.completeMarker = true;
        return op;
    }

    JournalOperation removeOperation(const fs::path& path, std::optional<fs::path> to = {}) {
        JournalOperation op;
        op.op = Kind::removeTree;
        op.path = path.string();
        if (to) op.to = to->string();
        op.manifest = JournalTreeManifest::read(path, *disk);
        return op;
    }

    StepRunner::Context context(Execution execution = Execution::initial) {
        return StepRunner::Context{kRecord, kStep, execution};
    }

    State inspect(JournalOperation op, Execution execution = Execution::initial) {
        return runner.inspect(op, context(execution));
    }

    void run(JournalOperation op, Execution execution = Execution::initial) {
        runner.run(op, context(execution), false, [](const JournalOperation&) {});
    }

    bool isCopy(const JournalOperation& op, const fs::path& to) {
        return op.manifest->check(to, false, *disk);
    }

    std::vector<std::string> pathsOf(Point::Kind kind) const {
        std::vector<std::string> paths;
        for (const Point& point : points) {
            if (point.kind() == kind) paths.push_back(point.path());
        }
        return paths;
    }

    // Every entry of the tree below `root` whose name begins with ".velto-" (temporaries),
    // the completion marker aside.
    static std::vector<fs::path> temporaries(const fs::path& root) {
        std::vector<fs::path> found;
        if (!fs::exists(root)) return found;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(".velto-") && name != JournalTreeManifest::completeMarkerName) {
                found.push_back(item.path());
            }
        }
        return found;
    }

    test::TempDir dir;
    fs::path library;
    fs::path source;
    fs::path plain;
    fs::path staging;
    StoreLayout layout;
    std::shared_ptr<test::FaultInjectingFileSystem> disk;
    std::shared_ptr<JournalTestHooks> hooks;
    std::vector<Point> points;
    std::optional<std::size_t> stopAt;
    StepRunner runner;
};

TEST_F(StepRunnerTreeTest, ACopyWritesEachFileThroughItsTemporaryAndSetsFolderBitsLast) {
    makeSource();
    const JournalOperation op = copyOperation(plain, false);
    ASSERT_EQ(inspect(op), State::pending);

    // Each file is renamed into place from the temporary of its entry's index, which counts
    // the folders before it too; nothing is renamed over an existing name.
    std::vector<std::pair<std::string, std::string>> renames;
    disk->setHook([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::renameat2) {
            renames.emplace_back(std::string(call.path), std::string(call.newPath));
            EXPECT_TRUE(call.flags & RENAME_NOREPLACE);
        }
        return 0;
    });
    run(op);
    disk->setHook({});
    std::vector<std::pair<std::string, std::string>> expected;
    const auto& entries = op.manifest->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].isDirectory()) continue;
        const std::string name = fs::path(entries[i].path).filename().string();
        expected.emplace_back(".velto-" + kRecord.uuidString() + "-3-" + std::to_string(i) + ".tmp",
                              name);
    }
    EXPECT_EQ(renames, expected);

    EXPECT_TRUE(isCopy(op, plain));
    EXPECT_EQ(modeOf(plain / "locked"), 0555u);
    EXPECT_EQ(modeOf(plain / "docs" / "deep"), 0700u);
    EXPECT_EQ(modeOf(plain / "locked" / "c.bin"), 0444u);
    EXPECT_EQ(modeOf(plain / "a.txt"), 0640u);
    EXPECT_TRUE(fs::is_directory(plain / "empty"));
    EXPECT_EQ(fs::file_size(plain / "blank"), 0u);
    EXPECT_FALSE(fs::exists(plain / JournalTreeManifest::completeMarkerName));
    EXPECT_TRUE(temporaries(plain).empty());
    EXPECT_EQ(inspect(op), State::applied);

    // Every entry in manifest order, the root and the folders included.
    std::vector<std::string> all;
    for (const auto& entry : entries)
        all.push_back(entry.path);
    EXPECT_EQ(pathsOf(Point::Kind::copied), all);
    ::chmod((plain / "locked").c_str(), 0755);
    ::chmod((source / "locked").c_str(), 0755);
}

TEST_F(StepRunnerTreeTest, AMarkerCopyEndsWithItsMarkerAndRefusesAForeignStagingName) {
    makeSource();
    const JournalOperation op = copyOperation(staging, true);
    ASSERT_EQ(inspect(op), State::pending);
    run(op);
    EXPECT_EQ(test::readFile(staging / JournalTreeManifest::completeMarkerName),
              op.manifest->markerData());
    EXPECT_EQ(modeOf(staging / JournalTreeManifest::completeMarkerName), 0600u);
    EXPECT_EQ(inspect(op), State::applied);

    // Without its marker the same complete copy is not finished: the run starts over.
    fs::remove(staging / JournalTreeManifest::completeMarkerName);
    EXPECT_EQ(inspect(op), State::pending);
    points.clear();
    run(op);
    EXPECT_EQ(pathsOf(Point::Kind::removed).back(), "");
    EXPECT_EQ(inspect(op), State::applied);

    for (const std::string& name :
         {".velto-copy-" + kRecord.uuidString() + "-4",
          ".velto-copy-" + kRecord.lowercaseString() + "-3", std::string("copy")}) {
        JournalOperation other = copyOperation(library / name, true);
        EXPECT_EQ(journalError([&] { inspect(other); })->kind(), JournalError::Kind::invalidRecord)
            << name;
        EXPECT_EQ(journalError([&] { run(other); })->kind(), JournalError::Kind::invalidRecord)
            << name;
    }
    ::chmod((staging / "locked").c_str(), 0755);
    ::chmod((source / "locked").c_str(), 0755);
}

// Stops the operation at each of its hook points in turn, as if the process had died there,
// and shows that the resumed inspection and run finish the operation.
TEST_F(StepRunnerTreeTest, StoppedAtEveryPointTheResumedStepFinishes) {
    makeSource();
    ::chmod((source / "locked").c_str(), 0755);
    struct Case {
        const char* name;
        std::function<JournalOperation()> prepare;  // the disk before the step, the operation
        std::function<bool(const JournalOperation&)> finished;
    };
    const std::vector<Case> cases = {
        {"plain copy",
         [&] {
             fs::remove_all(plain);
             return copyOperation(plain, false);
         },
         [&](const JournalOperation& op) {
             return isCopy(op, plain) && modeOf(plain / "docs" / "deep") == 0700 &&
                    temporaries(plain).empty();
         }},
        {"marker copy",
         [&] {
             fs::remove_all(staging);
             return copyOperation(staging, true);
         },
         [&](const JournalOperation& op) {
             return isCopy(op, staging) && modeOf(staging / "docs" / "deep") == 0700 &&
                    test::readFile(staging / JournalTreeManifest::completeMarkerName) ==
                        op.manifest->markerData() &&
                    temporaries(staging).empty();
         }},
        {"marker copy over a half-made one",
         [&] {
             fs::remove_all(staging);
             fs::copy(source, staging, fs::copy_options::recursive);
             fs::remove(staging / "docs" / "deep" / "b.md");
             return copyOperation(staging, true);
         },
         [&](const JournalOperation& op) {
             return isCopy(op, staging) && modeOf(staging / "docs" / "deep") == 0700 &&
                    test::readFile(staging / JournalTreeManifest::completeMarkerName) ==
                        op.manifest->markerData() &&
                    temporaries(staging).empty();
         }},
        {"removal of a copied source",
         [&] {
             fs::remove_all(plain);
             fs::remove_all(library / "copy");
             fs::copy(source, plain, fs::copy_options::recursive);
             fs::copy(source, library / "copy", fs::copy_options::recursive);
             return removeOperation(plain, library / "copy");
         },
         [&](const JournalOperation&) {
             return !fs::exists(plain) && fs::exists(library / "copy" / "a.txt");
         }},
    };
    for (const Case& c : cases) {
        // A run without a stop counts the points.
        JournalOperation op = c.prepare();
        stopAt.reset();
        points.clear();
        run(op);
        ASSERT_TRUE(c.finished(op)) << c.name;
        const std::size_t count = points.size();
        ASSERT_GT(count, 5u) << c.name;
        for (std::size_t k = 1; k <= count; ++k) {
            op = c.prepare();
            stopAt = k;
            points.clear();
            EXPECT_THROW(run(op), JournalAbort) << c.name << " at " << k;
            stopAt.reset();
            const State state = inspect(op, Execution::resuming);
            if (state == State::pending) {
                run(op, Execution::resuming);
            } else {
                // Done by then: a removal whose root went, a plain copy whose folders have
                // their bits.
                EXPECT_EQ(state, State::applied) << c.name << " at " << k;
            }
            EXPECT_TRUE(c.finished(op)) << c.name << " at " << k;
            EXPECT_EQ(inspect(op), State::applied) << c.name << " at " << k;
        }
    }
    EXPECT_TRUE(fs::exists(source / "docs" / "deep" / "b.md"));
}

TEST_F(StepRunnerTreeTest, ATemporaryLeftByAStoppedCopyIsClearedOnlyWhenResuming) {
    makeSource();
    ::chmod((source / "locked").c_str(), 0755);
    for (const bool marker : {false, true}) {
        const fs::path to = marker ? staging : plain;
        const JournalOperation op = copyOperation(to, marker);
        // The process dies as the second file is renamed into place: its temporary stays.
        int renames = 0;
        disk->setHook([&](const test::FsCallInfo& call) -> long {
            if (call.call == test::FsCall::renameat2 && ++renames == 2) throw JournalAbort();
            if (call.call == test::FsCall::unlinkat && renames >= 2) return -EIO;
            return 0;
        });
        EXPECT_THROW(run(op), JournalAbort);
        disk->setHook({});
        ASSERT_EQ(temporaries(to).size(), 1u) << marker;
        const fs::path leftover = temporaries(to).front();
        EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::conflict(leftover)) << marker;
        EXPECT_TRUE(fs::exists(leftover));
        EXPECT_EQ(inspect(op, Execution::resuming), State::pending) << marker;
        EXPECT_FALSE(fs::exists(leftover));
        run(op, Execution::resuming);
        EXPECT_TRUE(isCopy(op, to)) << marker;
        EXPECT_EQ(inspect(op), State::applied) << marker;
    }

    // The default temporaries of the durable writes are cleared in the marker layout too.
    fs::remove_all(staging);
    const JournalOperation op = copyOperation(staging, true);
    test::writeFile(staging / "docs" / "deep" / "b.md.tmp", "half");
    test::writeFile(staging / ".velto-complete.tmp", "half");
    EXPECT_EQ(inspect(op, Execution::resuming), State::pending);
    EXPECT_TRUE(temporaries(staging).empty());
    EXPECT_FALSE(fs::exists(staging / "docs" / "deep" / "b.md.tmp"));
    EXPECT_FALSE(fs::exists(staging / ".velto-complete.tmp"));
}

TEST_F(StepRunnerTreeTest, AnItemNamedLikeACopyTemporaryIsNeverClearedOrWrittenThrough) {
    // Entry 1 is a file named (letter case aside) like its own copy temporary.
    const std::string lookalike = ".velto-" + kRecord.lowercaseString() + "-3-1.TMP";
    test::writeFile(source / lookalike, "mine");
    test::writeFile(source / "z.txt", "z");
    const JournalOperation op = copyOperation(plain, false);
    ASSERT_EQ(op.manifest->entries[1].path, lookalike);
    test::writeFile(plain / lookalike, "mine");
    EXPECT_EQ(inspect(op, Execution::resuming), State::pending);
    EXPECT_EQ(test::readFile(plain / lookalike), "mine");
    fs::remove(plain / lookalike);
    const fs::path temporary = plain / (".velto-" + kRecord.uuidString() + "-3-1.tmp");
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::conflict(temporary));
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(StepRunnerTreeTest, ASourceEditedAfterPlanningIsNeverCopied) {
    makeSource();
    ::chmod((source / "locked").c_str(), 0755);
    const JournalOperation op = copyOperation(plain, false);
    test::writeFile(source / "a.txt", "edited");
    EXPECT_EQ(inspect(op), State::blocked);
    test::writeFile(source / "a.txt", "alpha");
    ASSERT_EQ(inspect(op), State::pending);
    // Edited after the inspection: the run stops at that file before publishing it.
    test::writeFile(source / "docs" / "deep" / "b.md", "edited");
    EXPECT_EQ(journalError([&] { run(op); }),
              JournalError::treeChanged(source / "docs" / "deep" / "b.md"));
    EXPECT_FALSE(fs::exists(plain / "docs" / "deep" / "b.md"));
    EXPECT_TRUE(temporaries(plain).empty());
}

TEST_F(StepRunnerTreeTest, ACopyAcrossVolumesStreamsAndASparseFileStaysSparse) {
    // A 64 MiB file with 4 KiB of data at its end.
    const fs::path sparse = source / "sparse.img";
    fs::create_directories(source);
    {
        test::writeFile(sparse, "");
        ASSERT_EQ(::truncate(sparse.c_str(), 64 << 20), 0);
        FILE* file = std::fopen(sparse.c_str(), "r+");
        ASSERT_NE(file, nullptr);
        std::fseek(file, (64 << 20) - 4096, SEEK_SET);
        const std::string tail(4096, 't');
        std::fwrite(tail.data(), 1, tail.size(), file);
        std::fclose(file);
    }
    test::writeFile(source / "small.txt", "small");
    const JournalOperation op = copyOperation(plain, false);
    run(op);
    EXPECT_TRUE(isCopy(op, plain));
    struct ::stat status {};
    ASSERT_EQ(::stat((plain / "sparse.img").c_str(), &status), 0);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);

    // Where the kernel will not copy between the two volumes, the bytes are streamed.
    fs::remove_all(plain);
    disk->setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::ficlone || call.call == test::FsCall::copyFileRange
                   ? -EXDEV
                   : 0;
    });
    run(op);
    disk->setHook({});
    EXPECT_TRUE(isCopy(op, plain));
}

TEST_F(StepRunnerTreeTest, ARemovalTakesOnlyWhatTheManifestDescribes) {
    makeSource();
    ::chmod((source / "locked").c_str(), 0755);
    JournalOperation op = removeOperation(source);

    // An extra file in a subfolder: nothing is removed, by inspection or run.
    test::writeFile(source / "docs" / "new.md", "agent");
    EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::treeChanged(source));
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::treeChanged(source));
    EXPECT_TRUE(fs::exists(source / "a.txt"));
    fs::remove(source / "docs" / "new.md");

    // A copy that must be complete first, and is not.
    fs::copy(source, plain, fs::copy_options::recursive);
    fs::remove(plain / "blank");
    op.to = plain.string();
    EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::treeChanged(plain));
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::treeChanged(plain));
    EXPECT_TRUE(fs::exists(source / "a.txt"));
    test::writeFile(plain / "blank", "");
    ::chmod((plain / "blank").c_str(), modeOf(source / "blank"));

    // Resumed after some items went: they are passed over without a point, the root last.
    fs::remove(source / "docs" / "deep" / "b.md");
    fs::remove(source / "docs" / "deep");
    ASSERT_EQ(inspect(op, Execution::resuming), State::pending);
    // A file that changes just before its turn stops the removal, and stays.
    disk->setHook([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::unlinkat && call.path == "blank") {
            test::writeFile(source / "a.txt", "edited");
        }
        return 0;
    });
    points.clear();
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::treeChanged(source / "a.txt"));
    disk->setHook({});
    EXPECT_EQ(test::readFile(source / "a.txt"), "edited");
    EXPECT_EQ(pathsOf(Point::Kind::removed),
              (std::vector<std::string>{"locked/c.bin", "locked", "empty", "docs/.hidden", "docs",
                                        "blank"}));
    test::writeFile(source / "a.txt", "alpha");
    points.clear();
    run(op, Execution::resuming);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(pathsOf(Point::Kind::removed), (std::vector<std::string>{"a.txt", ""}));
    EXPECT_EQ(inspect(op), State::applied);
}

TEST_F(StepRunnerTreeTest, LinksAndFifosInATreeAreRefusedAndNeverFollowed) {
    const fs::path outside = dir / "outside";
    test::writeFile(outside / "b.md", "secret");
    test::writeFile(source / "docs" / "b.md", "plain");
    test::writeFile(source / "a.txt", "alpha");

    // A source folder swapped for a link after the inspection: the copy reads nothing there.
    const JournalOperation copy = copyOperation(plain, false);
    ASSERT_EQ(inspect(copy), State::pending);
    fs::rename(source / "docs", library / "docs-away");
    fs::create_directory_symlink(outside, source / "docs");
    EXPECT_EQ(journalError([&] { run(copy); })->kind(), JournalError::Kind::unsafePath);
    EXPECT_FALSE(fs::exists(plain / "docs" / "b.md"));
    fs::remove(source / "docs");
    fs::rename(library / "docs-away", source / "docs");

    // A folder of the tree to remove swapped for a link: nothing outside goes.
    JournalOperation removal = removeOperation(source);
    ASSERT_EQ(inspect(removal), State::pending);
    fs::rename(source / "docs", library / "docs-away");
    fs::create_directory_symlink(outside, source / "docs");
    EXPECT_EQ(journalError([&] { run(removal); })->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(test::readFile(outside / "b.md"), "secret");
    EXPECT_TRUE(fs::is_symlink(source / "docs"));
    fs::remove(source / "docs");
    fs::rename(library / "docs-away", source / "docs");

    // A FIFO in a file's place is never opened: the removal stops, without hanging.
    ASSERT_EQ(inspect(removal), State::pending);
    disk->setHook([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::statx && call.path == "b.md" &&
            fs::is_regular_file(source / "docs" / "b.md")) {
            fs::remove(source / "docs" / "b.md");
            EXPECT_EQ(::mkfifo((source / "docs" / "b.md").c_str(), 0600), 0);
        }
        return 0;
    });
    EXPECT_EQ(journalError([&] { run(removal); }),
              JournalError::treeChanged(source / "docs" / "b.md"));
    disk->setHook({});
    EXPECT_TRUE(fs::exists(source / "a.txt"));
}

TEST_F(StepRunnerTreeTest, AWalkOpensEachFolderOnceAndResolvesNoPathPerFile) {
    for (int folder = 0; folder < 6; ++folder) {
        for (int file = 0; file < 10; ++file) {
            test::writeFile(
                source / ("f" + std::to_string(folder)) / (std::to_string(file) + ".txt"),
                std::to_string(folder * 100 + file));
        }
    }
    const JournalOperation copy = copyOperation(plain, false);
    const JournalOperation removal = removeOperation(source, plain);
    for (const JournalOperation* op : {&copy, &removal}) {
        ASSERT_EQ(inspect(*op), State::pending);
        disk->clear();
        run(*op);
        // Path look-ups from the top serve the roots and the checks, never each of the 60
        // files; the folders are opened once per walk.
        EXPECT_LT(disk->count(test::FsCall::openat2), 15);
        EXPECT_LE(disk->count(test::FsCall::mkdirat), 7);
    }
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(plain / "f5" / "9.txt"));
}

TEST_F(StepRunnerTreeTest, AComposedNameInTheManifestFindsItsDecomposedSpellingOnDisk) {
    const std::string composed = "caf\xC3\xA9";     // "café", NFC
    const std::string decomposed = "cafe\xCC\x81";  // "café", NFD
    test::writeFile(source / decomposed / (decomposed + ".txt"), "latte");
    JournalOperation copy = copyOperation(plain, false);
    for (auto& entry : copy.manifest->entries) {
        std::string& path = entry.path;
        for (std::size_t at; (at = path.find(decomposed)) != std::string::npos;)
            path.replace(at, decomposed.size(), composed);
    }
    ASSERT_EQ(inspect(copy), State::pending);
    run(copy);
    EXPECT_EQ(test::readFile(plain / composed / (composed + ".txt")), "latte");
    EXPECT_EQ(inspect(copy), State::applied);

    JournalOperation removal = copy;
    removal.op = Kind::removeTree;
    removal.to = plain.string();
    ASSERT_EQ(inspect(removal), State::pending);
    run(removal);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(plain / composed / (composed + ".txt")));
}

TEST_F(StepRunnerTreeTest, AReadOnlyFolderGetsItsFilesBeforeItsBits) {
    makeSource();
    ::chmod(dir.path().c_str(), 0755);
    for (const fs::path& top : {library, dir / "pkg"}) {
        ASSERT_EQ(::lchown(top.c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
        for (const auto& item : fs::recursive_directory_iterator(top)) {
            ASSERT_EQ(
                ::lchown(item.path().c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
        }
    }
    const JournalOperation op = copyOperation(plain, false);
    const int status = test::runUnprivileged([&]() -> int {
        try {
            run(op);
        } catch (const std::exception&) {
            return 1;
        }
        if (!isCopy(op, plain)) return 2;
        return modeOf(plain / "locked") == 0555 && modeOf(plain / "locked" / "c.bin") == 0444 ? 0
                                                                                              : 3;
    });
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
    ::chmod((source / "locked").c_str(), 0755);
    if (fs::exists(plain / "locked")) ::chmod((plain / "locked").c_str(), 0755);
}

// A call that fails halfway leaves no temporary and nothing that the manifest does not
// describe; the next attempt finishes.
TEST_F(StepRunnerTreeTest, AFailedCallLeavesNoTemporaryAndTheNextAttemptFinishes) {
    makeSource();
    ::chmod((source / "locked").c_str(), 0755);
    struct Case {
        const char* name;
        bool removal;
        test::FsCall call;
        int error;
    };
    const std::vector<Case> cases = {
        {"rename", false, test::FsCall::renameat2, EIO},
        {"bits", false, test::FsCall::fchmod, EPERM},
        {"folder", false, test::FsCall::mkdirat, ENOSPC},
        {"read", false, test::FsCall::pread, EIO},
        {"unlink", true, test::FsCall::unlinkat, EIO},
    };
    for (const Case& c : cases) {
        fs::remove_all(plain);
        JournalOperation op = copyOperation(plain, false);
        if (c.removal) {
            run(op);
            op = removeOperation(plain);
        }
        // The third such call fails.
        int seen = 0;
        disk->setHook([&](const test::FsCallInfo& call) -> long {
            return call.call == c.call && ++seen == 3 ? -c.error : 0;
        });
        EXPECT_THROW(run(op), JournalError) << c.name;
        disk->setHook({});
        EXPECT_TRUE(temporaries(plain).empty()) << c.name;
        EXPECT_EQ(inspect(op), State::pending) << c.name;
        run(op);
        EXPECT_EQ(inspect(op), State::applied) << c.name;
        EXPECT_EQ(fs::exists(plain), !c.removal) << c.name;
    }
}

}  // namespace
}  // namespace velto::core::steprunnertree
