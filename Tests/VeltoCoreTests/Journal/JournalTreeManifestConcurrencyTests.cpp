#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::manifestconcurrency {
namespace {

namespace fs = std::filesystem;
using Hashing = JournalTreeManifest::Hashing;
// What a check gave: its answer, or the journal error it threw.
using Outcome = std::variant<bool, JournalError>;

std::string fileName(int i) {
    return "f" + std::to_string(1000 + i);
}

// 150 files in three folders, more than one batch of waiting files.
fs::path makeTree(const fs::path& root) {
    for (int i = 0; i < 150; ++i) {
        const std::string folder = "d" + std::to_string(i / 50);
        test::writeFile(root / folder / fileName(i), std::string(100 + i, char('a' + i % 26)));
    }
    return root;
}

// A file system whose reads of the files named in `failing` fail with EIO, from whichever
// thread they come.
std::shared_ptr<test::FaultInjectingFileSystem> failingReads(std::set<std::string> failing) {
    return std::make_shared<test::FaultInjectingFileSystem>(
        [failing = std::move(failing)](const test::FsCallInfo& call) -> long {
            if (call.call != test::FsCall::read) return 0;
            char target[4096];
            const std::string self = "/proc/self/fd/" + std::to_string(call.fd);
            const ssize_t length = ::readlink(self.c_str(), target, sizeof target - 1);
            if (length <= 0) return 0;
            const std::string name = fs::path(std::string(target, std::size_t(length))).filename();
            return failing.contains(name) ? -EIO : 0;
        });
}

Outcome checked(const JournalTreeManifest& manifest, const fs::path& root,
                storage::FileSystem& files, const Hashing& hashing) {
    try {
        return manifest.check(JournalItem::at(root, files), false, hashing);
    } catch (const JournalError& error) {
        return error;
    }
}

TEST(JournalTreeManifestConcurrency, ChecksOnSeveralThreadsAnswerAsOneAfterAnother) {
    test::TempDir dir;
    const fs::path root = makeTree(dir / "tree");
    const JournalTreeManifest manifest = JournalTreeManifest::read(root, *test::realFileSystem());
    const auto at = [&](int i) { return root / ("d" + std::to_string(i / 50)) / fileName(i); };
    const auto edit = [&](int i) {
        test::writeFile(at(i), std::string(100 + i, '#'));  // same size, other bytes
    };

    struct Case {
        const char* what;
        std::function<void()> change;
        std::set<std::string> unreadable;
        Outcome expected;
    };
    const Case cases[] = {
        {"intact", [] {}, {}, true},
        {"one file changed late", [&] { edit(140); }, {}, false},
        {"a file changed before an unreadable one", [&] { edit(30); }, {fileName(120)}, false},
        {"an unreadable file before a changed one",
         [&] { edit(120); },
         {fileName(30)},
         JournalError::io(at(30), EIO)},
        {"two unreadable files",
         [] {},
         {fileName(120), fileName(30)},
         JournalError::io(at(30), EIO)},
        {"an unreadable file before a link the manifest names",
         [&] {
             fs::remove(at(100));
             fs::create_symlink(at(101), at(100));
         },
         {fileName(60)},
         JournalError::io(at(60), EIO)},
        {"a changed file before a link the manifest names",
         [&] {
             edit(60);
             fs::remove(at(100));
             fs::create_symlink(at(101), at(100));
         },
         {},
         false},
        {"an unreadable file before a file of another size",
         [&] { test::writeFile(at(149), "short"); },
         {fileName(2)},
         JournalError::io(at(2), EIO)},
        {"an unreadable file before an extra one",
         [&] { test::writeFile(root / "d2" / "zz-extra", "x"); },
         {fileName(5)},
         JournalError::io(at(5), EIO)},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        makeTree(root);
        c.change();
        const auto files = failingReads(c.unreadable);
        const Outcome one = checked(manifest, root, *files, Hashing{1, 0});
        const Outcome several = checked(manifest, root, *files, Hashing{4, 0});
        EXPECT_EQ(one, c.expected) << c.what;
        EXPECT_EQ(several, c.expected) << c.what;
        // Below the size that makes it worth it, the walk hashes alone whatever is asked.
        EXPECT_EQ(checked(manifest, root, *files, Hashing{4, std::int64_t(1) << 40}), c.expected)
            << c.what;
    }
}

TEST(JournalTreeManifestConcurrency, ASmallTreeIsHashedOnTheCallersThreadOnly) {
    test::TempDir dir;
    const fs::path root = makeTree(dir / "tree");
    const auto files = std::make_shared<test::FaultInjectingFileSystem>();
    const JournalTreeManifest manifest = JournalTreeManifest::read(root, *files);
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    std::mutex seen;
    files->setHook([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::read && std::this_thread::get_id() != caller) {
            std::lock_guard lock(seen);
            elsewhere = true;
        }
        return 0;
    });
    // The standard hashing leaves a tree of a few kilobytes to the caller, so a test that
    // counts its calls sees them in one order.
    EXPECT_TRUE(manifest.check(root, false, *files));
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(manifest.check(JournalItem::at(root, *files), true, Hashing{4, 0}));
}

TEST(JournalTreeManifestConcurrency, ALargeFileIsHashedBesideItsReadsWithTheSameResult) {
    test::TempDir dir;
    std::string content((9 << 20) + 777, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 9);
    const fs::path file = dir / "large.bin";
    test::writeFile(file, content);
    const auto files = std::make_shared<test::FaultInjectingFileSystem>();
    EXPECT_EQ(JournalTreeManifest::hash(file, *files), storage::ContentHash::sha256(content));
    // Read in pieces of 1 MiB, in order, on the caller's thread: ten full ones, the rest, and
    // the empty read at the end.
    files->clear();
    (void)JournalTreeManifest::hash(file, *files);
    EXPECT_EQ(files->count(test::FsCall::read), 11);

    // A read that fails part of the way is the file's error.
    int reads = 0;
    files->setHook([&](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::read && ++reads == 3 ? -EIO : 0;
    });
    EXPECT_EQ(test::errorOf<JournalError>([&] { JournalTreeManifest::hash(file, *files); }),
              JournalError::io(file, EIO));
}

}  // namespace
}  // namespace velto::core::manifestconcurrency
