#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::manifestdisk {
namespace {

namespace fs = std::filesystem;
using Entry = JournalTreeManifest::Entry;

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kMarker = JournalTreeManifest::completeMarkerName;
const std::string kComposed = "caf\xc3\xa9";
const std::string kDecomposed = "cafe\xcc\x81";
// "été": composed it sorts after every ASCII name, decomposed it would sort among the "e"s.
const std::string kSummerComposed = "\xc3\xa9t\xc3\xa9";
const std::string kSummerDecomposed = "e\xcc\x81te\xcc\x81";

storage::FileSystem& disk() {
    return *test::realFileSystem();
}

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return test::errorOf<JournalError>(std::forward<Body>(body));
}

std::string sha(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

void writeWithMode(const fs::path& url, const std::string& bytes, mode_t mode) {
    test::writeFile(url, bytes);
    ASSERT_EQ(::chmod(url.c_str(), mode), 0);
}

void folderWithMode(const fs::path& url, mode_t mode) {
    fs::create_directories(url);
    ASSERT_EQ(::chmod(url.c_str(), mode), 0);
}

// root/ (0755): .hidden, Zeta (0600, empty), a/ (0750) with b.md and c/ (0700, empty),
// notes.txt, and "été" spelled decomposed.
void makeTree(const fs::path& root) {
    folderWithMode(root, 0755);
    writeWithMode(root / ".hidden", "h", 0644);
    writeWithMode(root / "Zeta", "", 0600);
    folderWithMode(root / "a", 0750);
    writeWithMode(root / "a" / "b.md", "bee", 0644);
    folderWithMode(root / "a" / "c", 0700);
    writeWithMode(root / "notes.txt", "notes\n", 0664);
    writeWithMode(root / kSummerDecomposed, "accent", 0644);
}

std::vector<Entry> treeEntries() {
    return {
        {"", 0, std::nullopt, 0755},
        {".hidden", 1, sha("h"), 0644},
        {"Zeta", 0, kEmpty, 0600},
        {"a", 0, std::nullopt, 0750},
        {"a/b.md", 3, sha("bee"), 0644},
        {"a/c", 0, std::nullopt, 0700},
        {"notes.txt", 6, sha("notes\n"), 0664},
        // Ordered by its composed name, spelled as on disk.
        {kSummerDecomposed, 6, sha("accent"), 0644},
    };
}

TEST(JournalTreeManifestDisk, ReadsRootFirstDepthFirstInComposedNameOrder) {
    test::TempDir dir;
    folderWithMode(dir / "empty", 0755);
    EXPECT_EQ(JournalTreeManifest::read(dir / "empty", disk()).entries,
              (std::vector<Entry>{{"", 0, std::nullopt, 493}}));

    makeTree(dir / "tree");
    const JournalTreeManifest manifest = JournalTreeManifest::read(dir / "tree", disk());
    EXPECT_EQ(manifest.entries, treeEntries());
    EXPECT_NO_THROW(manifest.validate());
    EXPECT_TRUE(manifest.check(dir / "tree", false, disk()));
    EXPECT_TRUE(manifest.check(dir / "tree", true, disk()));

    // Set-user-id, set-group-id and sticky bits are not kept.
    ASSERT_EQ(::chmod((dir / "tree" / "a").c_str(), 01750), 0);
    EXPECT_EQ(JournalTreeManifest::read(dir / "tree", disk()).entries[3].permissions, 0750);

    // A root that is a file reads as that file alone, which no manifest may be.
    writeWithMode(dir / "file", "abc", 0644);
    const JournalTreeManifest file = JournalTreeManifest::read(dir / "file", disk());
    EXPECT_EQ(file.entries, (std::vector<Entry>{{"", 3, sha("abc"), 0644}}));
    EXPECT_THROW(file.validate(), JournalError);
}

TEST(JournalTreeManifestDisk, ReadRefusesWhatAManifestCannotDescribe) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> add;  // given the root of a small tree
        std::function<fs::path(const fs::path&)> at;
        JournalError::Kind kind;
    };
    const Case cases[] = {
        {"marker in the root", [](const fs::path& r) { test::writeFile(r / kMarker, "{}"); },
         [](const fs::path& r) { return r / kMarker; }, JournalError::Kind::conflict},
        {"marker deeper", [](const fs::path& r) { test::writeFile(r / "a" / kMarker, ""); },
         [](const fs::path& r) { return r / "a" / kMarker; }, JournalError::Kind::conflict},
        {"marker folder", [](const fs::path& r) { fs::create_directories(r / "a" / kMarker); },
         [](const fs::path& r) { return r / "a" / kMarker; }, JournalError::Kind::conflict},
        {"link", [](const fs::path& r) { fs::create_symlink("/etc", r / "a" / "l"); },
         [](const fs::path& r) { return r / "a" / "l"; }, JournalError::Kind::unsafePath},
        {"dangling link", [](const fs::path& r) { fs::create_symlink("nowhere", r / "l"); },
         [](const fs::path& r) { return r / "l"; }, JournalError::Kind::unsafePath},
        {"fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "a" / "p").c_str(), 0600), 0); },
         [](const fs::path& r) { return r / "a" / "p"; }, JournalError::Kind::unsafePath},
        {"twins",
         [](const fs::path& r) {
             test::writeFile(r / kComposed, "1");
             test::writeFile(r / kDecomposed, "2");
         },
         nullptr, JournalError::Kind::conflict},
        {"not UTF-8", [](const fs::path& r) { test::writeFile(r / "x\xff", ""); },
         [](const fs::path& r) { return r / "x\xff"; }, JournalError::Kind::unsafePath},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / std::to_string(n++);
        test::writeFile(root / "a" / "f", "f");
        c.add(root);
        auto error = journalError([&] { JournalTreeManifest::read(root, disk()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        if (c.at) {
            EXPECT_EQ(error->url(), c.at(root));
        }
    }

    fs::create_directories(dir / "real" / "tree");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(journalError([&] { JournalTreeManifest::read(dir / "link", disk()); }),
              JournalError::unsafePath(dir / "link"));
    EXPECT_EQ(journalError([&] { JournalTreeManifest::read(dir / "link" / "tree", disk()); }),
              JournalError::unsafePath(dir / "link" / "tree"));
    EXPECT_EQ(journalError([&] { JournalTreeManifest::read(dir / "missing", disk()); }),
              JournalError::io(dir / "missing", ENOENT));
}

TEST(JournalTreeManifestDisk, CheckHoldsExactlyTheTreeOrACorrectPartOfIt) {
    test::TempDir dir;
    makeTree(dir / "source");
    const JournalTreeManifest manifest = JournalTreeManifest::read(dir / "source", disk());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool complete;
        bool partial;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, true, true},
        {"a file removed", [](const fs::path& c) { fs::remove(c / "a" / "b.md"); }, false, true},
        {"partly removed",
         [](const fs::path& c) {
             fs::remove_all(c / "a");
             fs::remove(c / "Zeta");
         },
         false, true},
        {"only the root left",
         [](const fs::path& c) {
             for (const auto& item : fs::directory_iterator(c))
                 fs::remove_all(item.path());
         },
         false, true},
        {"an extra file", [](const fs::path& c) { test::writeFile(c / "a" / "extra", ""); }, false,
         false},
        {"an extra hidden file", [](const fs::path& c) { test::writeFile(c / ".DS_Store", ""); },
         false, false},
        {"an extra folder", [](const fs::path& c) { fs::create_directories(c / "a" / "c" / "d"); },
         false, false},
        {"one byte changed", [](const fs::path& c) { test::writeFile(c / "a" / "b.md", "bef"); },
         false, false},
        {"one byte more", [](const fs::path& c) { test::writeFile(c / "a" / "b.md", "beee"); },
         false, false},
        {"an empty file filled", [](const fs::path& c) { test::writeFile(c / "Zeta", "z"); }, false,
         false},
        {"file bits changed", [](const fs::path& c) { ::chmod((c / "notes.txt").c_str(), 0644); },
         false, false},
        {"folder bits changed", [](const fs::path& c) { ::chmod((c / "a").c_str(), 0700); }, true,
         true},
        {"root bits changed", [](const fs::path& c) { ::chmod(c.c_str(), 0700); }, true, true},
        {"a file become a folder",
         [](const fs::path& c) {
             fs::remove(c / "Zeta");
             fs::create_directories(c / "Zeta");
         },
         false, false},
        {"a folder become a file",
         [](const fs::path& c) {
             fs::remove_all(c / "a" / "c");
             test::writeFile(c / "a" / "c", "");
         },
         false, false},
        {"a FIFO for a file",
         [](const fs::path& c) {
             fs::remove(c / "Zeta");
             ::mkfifo((c / "Zeta").c_str(), 0600);
         },
         false, false},
        {"an extra FIFO", [](const fs::path& c) { ::mkfifo((c / "a" / "p").c_str(), 0600); }, false,
         false},
        {"an extra link", [](const fs::path& c) { fs::create_symlink("/etc", c / "l"); }, false,
         false},
        {"the composed spelling",
         [](const fs::path& c) { fs::rename(c / kSummerDecomposed, c / kSummerComposed); }, true,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir / ("copy" + std::to_string(n++));
        makeTree(copy);
        c.change(copy);
        EXPECT_EQ(manifest.check(copy, false, disk()), c.complete);
        EXPECT_EQ(manifest.check(copy, true, disk()), c.partial);
    }

    // Nothing there is a correct empty part, and not the tree.
    EXPECT_FALSE(manifest.check(dir / "absent", false, disk()));
    EXPECT_TRUE(manifest.check(dir / "absent", true, disk()));
    EXPECT_FALSE(JournalTreeManifest{}.check(dir / "source", true, disk()));

    // A link where the manifest names an item is refused, in either mode.
    for (bool partial : {false, true}) {
        const fs::path copy = dir / ("linked" + std::to_string(partial));
        makeTree(copy);
        fs::remove_all(copy / "a");
        fs::create_symlink(dir / "source" / "a", copy / "a");
        EXPECT_EQ(journalError([&] { manifest.check(copy, partial, disk()); }),
                  JournalError::unsafePath(copy / "a"));
        EXPECT_EQ(journalError([&] { manifest.check(copy / "a", partial, disk()); }),
                  JournalError::unsafePath(copy / "a"));
    }

    // Digests compare as text: one written in upper case never matches.
    JournalTreeManifest upper = manifest;
    for (Entry& entry : upper.entries) {
        if (entry.sha256) {
            std::transform(entry.sha256->begin(), entry.sha256->end(), entry.sha256->begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
    }
    EXPECT_FALSE(upper.check(dir / "source", false, disk()));
}

// A finished copy carries the manifest's own bytes in its root; an interrupted one lacks them
// or lacks items; a foreign folder is neither, whatever marker it holds.
TEST(JournalTreeManifestDisk, TheCompletionMarkerTellsAFinishedCopy) {
    test::TempDir dir;
    makeTree(dir / "source");
    const JournalTreeManifest manifest = JournalTreeManifest::read(dir / "source", disk());
    const std::string marker = manifest.markerData();
    std::string changed = marker;
    changed[changed.size() / 2] ^= 1;

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool complete;
        bool partial;
    };
    const Case cases[] = {
        {"finished", [&](const fs::path& c) { makeTree(c), test::writeFile(c / kMarker, marker); },
         true, true},
        {"copied, marker not yet written", [&](const fs::path& c) { makeTree(c); }, true, true},
        {"interrupted",
         [&](const fs::path& c) {
             makeTree(c);
             fs::remove_all(c / "a");
         },
         false, true},
        {"marker with one byte changed",
         [&](const fs::path& c) { makeTree(c), test::writeFile(c / kMarker, changed); }, false,
         false},
        {"marker cut short",
         [&](const fs::path& c) {
             makeTree(c), test::writeFile(c / kMarker, marker.substr(0, marker.size() - 1));
         },
         false, false},
        {"marker with more",
         [&](const fs::path& c) { makeTree(c), test::writeFile(c / kMarker, marker + "\n"); },
         false, false},
        {"marker of another tree",
         [&](const fs::path& c) {
             makeTree(c);
             test::writeFile(c / kMarker,
                             JournalTreeManifest{{{"", 0, std::nullopt, 0755}}}.markerData());
         },
         false, false},
        {"marker folder",
         [&](const fs::path& c) { makeTree(c), fs::create_directories(c / kMarker); }, false,
         false},
        {"marker FIFO",
         [&](const fs::path& c) { makeTree(c), ::mkfifo((c / kMarker).c_str(), 0600); }, false,
         false},
        {"marker below the root",
         [&](const fs::path& c) { makeTree(c), test::writeFile(c / "a" / kMarker, marker); }, false,
         false},
        {"foreign folder", [&](const fs::path& c) { test::writeFile(c / "other.md", "x"); }, false,
         false},
        {"foreign folder with the marker",
         [&](const fs::path& c) {
             test::writeFile(c / "other.md", "x");
             test::writeFile(c / kMarker, marker);
         },
         false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir / ("copy" + std::to_string(n++));
        c.make(copy);
        EXPECT_EQ(manifest.check(copy, false, disk()), c.complete);
        EXPECT_EQ(manifest.check(copy, true, disk()), c.partial);
    }

    // A link as the marker is refused, never read through.
    const fs::path linked = dir / "linked";
    makeTree(linked);
    test::writeFile(dir / "elsewhere", marker);
    fs::create_symlink(dir / "elsewhere", linked / kMarker);
    EXPECT_EQ(journalError([&] { manifest.check(linked, false, disk()); }),
              JournalError::unsafePath(linked / kMarker));
}

TEST(JournalTreeManifestDisk, HashStreamsAFileInPiecesOfAtMostOneMebibyte) {
    test::TempDir dir;
    writeWithMode(dir / "empty", "", 0644);
    EXPECT_EQ(JournalTreeManifest::hash(dir / "empty", disk()), kEmpty);
    writeWithMode(dir / "abc", "abc", 0644);
    EXPECT_EQ(JournalTreeManifest::hash(dir / "abc", disk()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    struct Size {
        std::size_t bytes;
        int reads;
    };
    for (const Size size : {Size{1 << 20, 2}, Size{(7 << 20) / 2, 5}}) {
        SCOPED_TRACE(size.bytes);
        std::string content(size.bytes, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131) >> 3);
        writeWithMode(dir / "big", content, 0644);
        std::vector<std::size_t> asked;
        test::FaultInjectingFileSystem counting([&](const test::FsCallInfo& call) -> long {
            if (call.call == test::FsCall::read) asked.push_back(call.count);
            return 0;
        });
        EXPECT_EQ(JournalTreeManifest::hash(dir / "big", counting), sha(content));
        EXPECT_EQ(static_cast<int>(asked.size()), size.reads);
        for (std::size_t count : asked)
            EXPECT_LE(count, std::size_t{1} << 20);
    }

    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "abc", dir / "link");
    fs::create_symlink(dir.path(), dir / "up");
    const struct {
        fs::path url;
        JournalError error;
    } refusals[] = {
        {dir / "folder", JournalError::io(dir / "folder", EINVAL)},
        {dir / "fifo", JournalError::io(dir / "fifo", EINVAL)},  // never waited on
        {dir / "link", JournalError::unsafePath(dir / "link")},
        {dir / "up" / "abc", JournalError::unsafePath(dir / "up" / "abc")},
        {dir / "missing", JournalError::io(dir / "missing", ENOENT)},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(journalError([&] { JournalTreeManifest::hash(refusal.url, disk()); }),
                  refusal.error)
            << refusal.url;
    }
}

// A walk goes down through the folders it holds open: a folder swapped for a link once the
// walk has listed it is met as the link and nothing behind it is read; a FIFO swapped for a
// file is never waited on.
TEST(JournalTreeManifestDisk, ItemsSwappedDuringTheWalkAreMetAsThemselves) {
    test::TempDir dir;
    test::writeFile(dir / "outside" / "secret", "s");
    const fs::path tree = dir / "tree";
    makeTree(tree);
    const JournalTreeManifest manifest = JournalTreeManifest::read(tree, disk());

    struct Swap {
        std::string name;
        std::function<void(const fs::path&)> make;
        // What read, check and partial check answer: an error, or else false.
        std::optional<JournalError> read, check;
    };
    const Swap swaps[] = {
        {"a", [&](const fs::path& at) { fs::create_symlink(dir / "outside", at); },
         JournalError::unsafePath(tree / "a"), JournalError::unsafePath(tree / "a")},
        {"Zeta", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         JournalError::unsafePath(tree / "Zeta"), std::nullopt},
    };
    for (const Swap& swap : swaps) {
        const std::function<void(storage::FileSystem&)> walks[] = {
            [&](storage::FileSystem& f) { JournalTreeManifest::read(tree, f); },
            [&](storage::FileSystem& f) { EXPECT_FALSE(manifest.check(tree, false, f)); },
            [&](storage::FileSystem& f) { EXPECT_FALSE(manifest.check(tree, true, f)); },
        };
        int n = 0;
        for (const auto& walk : walks) {
            SCOPED_TRACE(swap.name + " " + std::to_string(n));
            fs::remove_all(tree);
            fs::remove_all(dir / "moved");
            makeTree(tree);
            bool swapped = false;
            std::vector<std::string> opened;
            test::FaultInjectingFileSystem files([&](const test::FsCallInfo& call) -> long {
                if (call.call != test::FsCall::openat) return 0;
                opened.emplace_back(call.path);
                // Listed in the root a moment ago, and about to be opened through it.
                if (!swapped && call.path == swap.name) {
                    swapped = true;
                    fs::rename(tree / swap.name, dir / "moved");
                    swap.make(tree / swap.name);
                }
                return 0;
            });
            EXPECT_EQ(journalError([&] { walk(files); }), n == 0 ? swap.read : swap.check);
            EXPECT_TRUE(swapped);
            EXPECT_EQ(std::count(opened.begin(), opened.end(), "secret"), 0);
            ++n;
        }
    }
}

TEST(JournalTreeManifestDisk, UnreadableItemsAreReadFailuresUnlessTheirStatusDecides) {
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path tree = dir / "tree";
    folderWithMode(tree, 0755);
    writeWithMode(tree / "a.txt", "aa", 0644);
    writeWithMode(tree / "notes.txt", "notes\n", 0);
    const JournalTreeManifest sameSize{{
        {"", 0, std::nullopt, 0755},
        {"a.txt", 2, sha("aa"), 0644},
        {"notes.txt", 6, sha("notes\n"), 0},
    }};
    JournalTreeManifest longer = sameSize;
    longer.entries[2].size += 1;

    const fs::path closed = dir / "closed";
    folderWithMode(closed, 0755);
    folderWithMode(closed / "z", 0);
    const JournalTreeManifest folder{{{"", 0, std::nullopt, 0755}, {"z", 0, std::nullopt, 0}}};
    const JournalTreeManifest file{{{"", 0, std::nullopt, 0755}, {"z", 0, sha(""), 0}}};

    const int status = test::runUnprivileged([&] {
        // A file of the wrong size is never read, so its permissions do not matter.
        if (longer.check(tree, false, disk())) return 2;
        if (journalError([&] { sameSize.check(tree, false, disk()); }) !=
            JournalError::io(tree / "notes.txt", EACCES)) {
            return 3;
        }
        if (journalError([&] { JournalTreeManifest::read(tree, disk()); }) !=
            JournalError::io(tree / "notes.txt", EACCES)) {
            return 4;
        }
        // Nor is a folder listed where a file belongs.
        if (file.check(closed, true, disk())) return 5;
        if (journalError([&] { folder.check(closed, true, disk()); }) !=
            JournalError::io(closed / "z", EACCES)) {
            return 6;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(JournalTreeManifestDisk, FailuresOfTheFileSystemNameTheItem) {
    test::TempDir dir;
    makeTree(dir / "tree");
    const JournalTreeManifest manifest = JournalTreeManifest::read(dir / "tree", disk());
    struct Case {
        test::FsCall call;
        fs::path at;
    };
    const Case cases[] = {
        {test::FsCall::getdents64, dir / "tree"},
        {test::FsCall::read, dir / "tree" / ".hidden"},
        {test::FsCall::statx, dir / "tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::fsCallName(c.call));
        test::FaultInjectingFileSystem failing(
            [&](const test::FsCallInfo& call) -> long { return call.call == c.call ? -EIO : 0; });
        EXPECT_EQ(journalError([&] { JournalTreeManifest::read(dir / "tree", failing); }),
                  JournalError::io(c.at, EIO));
        EXPECT_EQ(journalError([&] { manifest.check(dir / "tree", false, failing); }),
                  JournalError::io(c.at, EIO));
    }
}

}  // namespace
}  // namespace velto::core::manifestdisk
