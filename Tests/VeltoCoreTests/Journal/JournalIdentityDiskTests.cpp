#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::identitydisk {
namespace {

namespace fs = std::filesystem;

const base::Uuid kBubble = *base::Uuid::parse("6F1D2E3C-4B5A-4968-8776-A5B4C3D2E1F0");
// "café" composed and decomposed.
const std::string kComposed = "caf\xc3\xa9";
const std::string kDecomposed = "cafe\xcc\x81";

storage::FileSystem& disk() {
    return *test::realFileSystem();
}

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return test::errorOf<JournalError>(std::forward<Body>(body));
}

TEST(JournalIdentityDisk, ReadGivesTheMarkerOfABubbleAndTheGenerationOfAnythingElse) {
    test::TempDir dir;
    test::writeFile(dir / "Bubble" / ".velto-id", "\n " + kBubble.lowercaseString() + " \n");
    fs::create_directories(dir / "plain");
    test::writeFile(dir / "note.md", "text");

    const JournalIdentity bubble = JournalIdentity::read(dir / "Bubble", disk());
    EXPECT_EQ(bubble.marker, kBubble);
    EXPECT_FALSE(bubble.generation || bubble.tree || bubble.sha256);

    for (const fs::path& url : {dir / "plain", dir / "note.md"}) {
        const JournalIdentity identity = JournalIdentity::read(url, disk());
        EXPECT_FALSE(identity.marker || identity.tree || identity.sha256) << url;
        ASSERT_TRUE(identity.generation) << url;
        struct ::stat status {};
        ASSERT_EQ(::lstat(url.c_str(), &status), 0);
        EXPECT_EQ(identity.generation->device, static_cast<std::uint64_t>(status.st_dev));
        EXPECT_EQ(identity.generation->inode, static_cast<std::uint64_t>(status.st_ino));
        struct ::statx record {};
        ASSERT_EQ(::statx(AT_FDCWD, url.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &record), 0);
        if (record.stx_mask & STATX_BTIME) {
            EXPECT_EQ(identity.generation->birthSeconds, record.stx_btime.tv_sec);
            EXPECT_EQ(identity.generation->birthNanoseconds, record.stx_btime.tv_nsec);
        } else {
            // No birth time on this file system: zero, never the change time.
            EXPECT_EQ(identity.generation->birthSeconds, 0);
            EXPECT_EQ(identity.generation->birthNanoseconds, 0);
        }
        EXPECT_TRUE(identity.matches(url, disk()));
    }

    // A marker that names no Bubble is the store's error, passed on.
    test::writeFile(dir / "damaged" / ".velto-id", "not a uuid");
    EXPECT_THROW(JournalIdentity::read(dir / "damaged", disk()), BubbleStoreError);
    EXPECT_EQ(journalError([&] { JournalIdentity::read(dir / "missing", disk()); }),
              JournalError::io(dir / "missing", ENOENT));
}

TEST(JournalIdentityDisk, EachCriterionAndTheirPrecedence) {
    test::TempDir dir;
    const fs::path bubble = dir / "Bubble";
    test::writeFile(bubble / ".velto-id", kBubble.uuidString());
    test::writeFile(bubble / "a.md", "a");
    const fs::path file = dir / "note.md";
    test::writeFile(file, "same");

    const auto fileGeneration =
        storage::FileIdentity::of(JournalIdentity::attributes(file, disk()));
    const auto folderGeneration =
        storage::FileIdentity::of(JournalIdentity::attributes(bubble, disk()));
    const JournalTreeManifest bubbleTree = JournalTreeManifest::read(bubble, disk());
    const std::string digest = storage::ContentHash::sha256(std::string_view("same"));
    const std::string otherDigest = storage::ContentHash::sha256(std::string_view("other"));
    const storage::FileIdentity staleGeneration{fileGeneration.device, fileGeneration.inode + 1,
                                                fileGeneration.birthSeconds,
                                                fileGeneration.birthNanoseconds};
    const JournalTreeManifest otherTree{{{"", 0, std::nullopt, 0755}}};

    struct Case {
        const char* name;
        JournalIdentity identity;
        fs::path url;
        bool matches;
    };
    const Case cases[] = {
        {"marker", {kBubble, std::nullopt, std::nullopt, std::nullopt}, bubble, true},
        {"other marker",
         {base::Uuid::random(), std::nullopt, std::nullopt, std::nullopt},
         bubble,
         false},
        {"marker of a file", {kBubble, std::nullopt, std::nullopt, std::nullopt}, file, false},
        {"tree", {std::nullopt, std::nullopt, bubbleTree, std::nullopt}, bubble, true},
        {"other tree", {std::nullopt, std::nullopt, otherTree, std::nullopt}, bubble, false},
        {"tree of a file", {std::nullopt, std::nullopt, bubbleTree, std::nullopt}, file, false},
        {"sha256", {std::nullopt, std::nullopt, std::nullopt, digest}, file, true},
        {"other sha256", {std::nullopt, std::nullopt, std::nullopt, otherDigest}, file, false},
        {"sha256 of a folder", {std::nullopt, std::nullopt, std::nullopt, digest}, bubble, false},
        {"generation", {std::nullopt, fileGeneration, std::nullopt, std::nullopt}, file, true},
        {"folder generation",
         {std::nullopt, folderGeneration, std::nullopt, std::nullopt},
         bubble,
         true},
        {"stale generation",
         {std::nullopt, staleGeneration, std::nullopt, std::nullopt},
         file,
         false},
        // The first present field decides: marker, then tree, then sha256, then generation.
        {"marker over the rest", {kBubble, staleGeneration, otherTree, otherDigest}, bubble, true},
        {"other marker over the rest",
         {base::Uuid::random(), folderGeneration, bubbleTree, std::nullopt},
         bubble,
         false},
        {"tree over the rest",
         {std::nullopt, staleGeneration, bubbleTree, otherDigest},
         bubble,
         true},
        {"other tree over generation",
         {std::nullopt, folderGeneration, otherTree, std::nullopt},
         bubble,
         false},
        {"sha256 over generation",
         {std::nullopt, staleGeneration, std::nullopt, digest},
         file,
         true},
        {"other sha256 over generation",
         {std::nullopt, fileGeneration, std::nullopt, otherDigest},
         file,
         false},
        {"nothing", {}, file, false},
        {"nothing at a folder", {}, bubble, false},
        {"missing", {std::nullopt, fileGeneration, std::nullopt, digest}, dir / "gone", false},
        {"missing below a file",
         {std::nullopt, fileGeneration, std::nullopt, std::nullopt},
         file / "below",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.identity.matches(c.url, disk()), c.matches) << c.name;
}

TEST(JournalIdentityDisk, AMarkedFolderIsKnownWhereverItMoves) {
    test::TempDir dir;
    test::writeFile(dir / "Bubble" / ".velto-id", kBubble.uuidString());
    const JournalIdentity identity = JournalIdentity::read(dir / "Bubble", disk());
    fs::create_directories(dir / "elsewhere");
    fs::rename(dir / "Bubble", dir / "elsewhere" / "Renamed");
    EXPECT_TRUE(identity.matches(dir / "elsewhere" / "Renamed", disk()));
    EXPECT_FALSE(identity.matches(dir / "Bubble", disk()));
}

TEST(JournalIdentityDisk, AReplacedFileWithTheSameNameIsAnotherItem) {
    test::TempDir dir;
    const fs::path file = dir / "note.md";
    test::writeFile(file, "same");
    const JournalIdentity before = JournalIdentity::read(file, disk());
    EXPECT_TRUE(before.matches(file, disk()));

    // A copy of itself put in its place: same name, same bytes, another file.
    test::writeFile(dir / "note.tmp", "same");
    fs::rename(dir / "note.tmp", file);
    EXPECT_FALSE(before.matches(file, disk()));
    EXPECT_NE(JournalIdentity::read(file, disk()), before);
    JournalIdentity content;
    content.sha256 = JournalTreeManifest::hash(file, disk());
    EXPECT_TRUE(content.matches(file, disk()));

    // Rewritten in place: the same file, whatever its content.
    const JournalIdentity current = JournalIdentity::read(file, disk());
    test::writeFile(file, "changed");
    EXPECT_TRUE(current.matches(file, disk()));
    EXPECT_FALSE(content.matches(file, disk()));
}

TEST(JournalIdentityDisk, HardLinksShareAGenerationButAreNotTheSameItem) {
    test::TempDir dir;
    test::writeFile(dir / "a", "x");
    fs::create_hard_link(dir / "a", dir / "b");
    fs::create_hard_link(dir / "a", dir / "A");
    fs::create_directories(dir / "sub");
    fs::create_hard_link(dir / "a", dir / "sub" / "a");
    test::writeFile(dir / "copy", "x");

    // One file under several names: its generation is the file's, whichever name is asked.
    const JournalIdentity identity = JournalIdentity::read(dir / "a", disk());
    EXPECT_EQ(JournalIdentity::read(dir / "b", disk()), identity);
    EXPECT_TRUE(identity.matches(dir / "b", disk()));
    EXPECT_FALSE(identity.matches(dir / "copy", disk()));

    // "The same item" is one name spelled two ways, not two links of one file.
    EXPECT_FALSE(JournalIdentity::sameItem(dir / "a", dir / "b", disk()));
    EXPECT_FALSE(JournalIdentity::sameItem(dir / "a", dir / "sub" / "a", disk()));
    EXPECT_TRUE(JournalIdentity::sameItem(dir / "a", dir / "A", disk()));
    EXPECT_FALSE(JournalIdentity::sameItem(dir / "copy", dir / "COPY", disk()));  // nothing there
    test::writeFile(dir / "COPY", "x");
    EXPECT_FALSE(JournalIdentity::sameItem(dir / "copy", dir / "COPY", disk()));  // another file
}

TEST(JournalIdentityDisk, LinksAreRefusedAndFifosNeverWaitedOn) {
    test::TempDir dir;
    test::writeFile(dir / "real" / "note.md", "x");
    test::writeFile(dir / "real" / ".velto-id", kBubble.uuidString());
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "real" / "note.md", dir / "fileLink");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    JournalIdentity marker;
    marker.marker = kBubble;
    JournalIdentity digest;
    digest.sha256 = storage::ContentHash::sha256(std::string_view("x"));
    JournalIdentity generation;
    generation.generation =
        storage::FileIdentity::of(JournalIdentity::attributes(dir / "real" / "note.md", disk()));

    // A link at the item or on the way to it: never looked through, whatever is asked.
    for (const fs::path& url : {dir / "link", dir / "fileLink", dir / "link" / "note.md"}) {
        SCOPED_TRACE(url);
        auto unsafe = JournalError::unsafePath(url);
        EXPECT_EQ(journalError([&] { JournalIdentity::attributes(url, disk()); }), unsafe);
        EXPECT_EQ(journalError([&] { JournalIdentity::read(url, disk()); }), unsafe);
        for (const JournalIdentity* identity : {&marker, &digest, &generation}) {
            EXPECT_EQ(journalError([&] { identity->matches(url, disk()); }), unsafe);
        }
        EXPECT_EQ(journalError([&] { JournalIdentity{}.matches(url, disk()); }), unsafe);
    }

    // A ".." is never resolved: after a link it would name something the text does not.
    const fs::path dotted = dir / "link" / ".." / "real" / "note.md";
    EXPECT_EQ(journalError([&] { generation.matches(dotted, disk()); }),
              JournalError::unsafePath(dotted));

    // A FIFO is examined, never opened for reading.
    EXPECT_TRUE(S_ISFIFO(JournalIdentity::attributes(dir / "fifo", disk()).mode));
    EXPECT_TRUE(JournalIdentity::read(dir / "fifo", disk()).generation);
    EXPECT_FALSE(digest.matches(dir / "fifo", disk()));
    EXPECT_FALSE(marker.matches(dir / "fifo", disk()));
}

// The item examined is the one reached through its folder's descriptor: whatever is put at
// its name after the folder was opened, before or after the item's type was looked at, is met
// as itself: a link refused, a FIFO not waited on.
TEST(JournalIdentityDisk, ItemsSwappedInAfterTheFolderWasOpenedAreMetAsThemselves) {
    test::TempDir dir;
    test::writeFile(dir / "outside" / "note.md", "x");
    test::writeFile(dir / "outside" / ".velto-id", kBubble.uuidString());
    const fs::path folder = dir / "lib";
    const fs::path item = folder / "note.md";

    JournalIdentity digest;
    digest.sha256 = storage::ContentHash::sha256(std::string_view("x"));
    JournalIdentity marker;
    marker.marker = kBubble;

    struct Swap {
        const char* name;
        std::function<void()> make;  // what takes the item's place
        bool folder;                 // the item was a folder
        const JournalIdentity& identity;
        std::optional<JournalError> error;
    };
    const Swap swaps[] = {
        {"link", [&] { fs::create_symlink(dir / "outside" / "note.md", item); }, false, digest,
         JournalError::unsafePath(item)},
        {"folder link", [&] { fs::create_symlink(dir / "outside", item); }, true, marker,
         JournalError::unsafePath(item)},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); }, false, digest, std::nullopt},
    };
    for (test::FsCall at : {test::FsCall::statx, test::FsCall::openat}) {
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(std::string(swap.name) + " at " + test::fsCallName(at));
            fs::remove_all(folder);
            if (swap.folder) {
                test::writeFile(item / ".velto-id", kBubble.uuidString());
            } else {
                test::writeFile(item, "x");
            }
            ASSERT_TRUE(swap.identity.matches(item, disk()));
            bool swapped = false;
            test::FaultInjectingFileSystem files([&](const test::FsCallInfo& call) -> long {
                if (!swapped && call.call == at && call.path == "note.md") {
                    swapped = true;
                    fs::remove_all(item);
                    swap.make();
                }
                return 0;
            });
            std::optional<JournalError> error;
            bool matched = false;
            try {
                matched = swap.identity.matches(item, files);
            } catch (const JournalError& failure) {
                error = failure;
            }
            EXPECT_TRUE(swapped);
            EXPECT_EQ(error, swap.error);
            EXPECT_FALSE(matched);
        }
    }
}

TEST(JournalIdentityDisk, ComposedAndDecomposedNamesAreOneName) {
    test::TempDir dir;
    test::writeFile(dir / kDecomposed / ".velto-id", kBubble.uuidString());
    test::writeFile(dir / "notes" / (kDecomposed + ".md"), "x");

    // A name stored composed finds its decomposed spelling on disk, and the reverse.
    EXPECT_EQ(JournalIdentity::read(dir / kComposed, disk()).marker, kBubble);
    const JournalIdentity file = JournalIdentity::read(dir / "notes" / (kComposed + ".md"), disk());
    EXPECT_EQ(file, JournalIdentity::read(dir / "notes" / (kDecomposed + ".md"), disk()));
    EXPECT_TRUE(file.matches(dir / "notes" / (kComposed + ".md"), disk()));
    EXPECT_TRUE(JournalIdentity::sameItem(dir / "notes" / (kComposed + ".md"),
                                          dir / "notes" / (kDecomposed + ".md"), disk()));

    // Both spellings in one folder: nothing could tell them apart, not even the exact
    // bytes of one of them, nor a third spelling of "ǘ" equivalent to both.
    test::writeFile(dir / "twins" / kComposed, "1");
    test::writeFile(dir / "twins" / kDecomposed, "2");
    test::writeFile(dir / "three" / "\xC7\x98", "1");           // composed
    test::writeFile(dir / "three" / "u\xCC\x88\xCC\x81", "1");  // decomposed
    JournalIdentity one;
    one.sha256 = storage::ContentHash::sha256(std::string_view("1"));
    for (const fs::path& asked : {dir / "twins" / kComposed, dir / "twins" / kDecomposed,
                                  dir / "three" / "\xC7\x98", dir / "three" / "\xC3\xBC\xCC\x81"}) {
        const auto conflict = journalError([&] { one.matches(asked, disk()); });
        ASSERT_TRUE(conflict) << asked;
        EXPECT_EQ(conflict->kind(), JournalError::Kind::conflict) << asked;
    }
}

TEST(JournalIdentityDisk, AttributesAndHex) {
    test::TempDir dir;
    test::writeFile(dir / "f", "abc");
    ::chmod((dir / "f").c_str(), 0640);
    const storage::FileStatus status = JournalIdentity::attributes(dir / "f", disk());
    EXPECT_TRUE(status.isRegular());
    EXPECT_EQ(status.size, 3);
    EXPECT_EQ(status.mode & 0777, 0640u);
    EXPECT_EQ(journalError([&] { JournalIdentity::attributes(dir / "none", disk()); }),
              JournalError::io(dir / "none", ENOENT));
    EXPECT_EQ(journalError([&] { JournalIdentity::attributes(dir / "f" / "x", disk()); }),
              JournalError::io(dir / "f" / "x", ENOTDIR));

    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 8 + 0x0F);
    EXPECT_EQ(JournalIdentity::hex(digest),
              "0f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff07");
}

TEST(JournalIdentityDisk, FailuresOfTheFileSystemAreTheJournalsWithTheLocation) {
    test::TempDir dir;
    test::writeFile(dir / "note.md", "x");
    test::writeFile(dir / "Bubble" / ".velto-id", kBubble.uuidString());
    JournalIdentity digest;
    digest.sha256 = storage::ContentHash::sha256(std::string_view("x"));
    struct Case {
        test::FsCall call;
        std::function<void(storage::FileSystem&)> body;
        std::optional<JournalError> error;
    };
    const Case cases[] = {
        {test::FsCall::openat2,
         [&](storage::FileSystem& f) { JournalIdentity::attributes(dir / "note.md", f); },
         JournalError::io(dir / "note.md", EIO)},
        {test::FsCall::statx,
         [&](storage::FileSystem& f) { JournalIdentity::read(dir / "note.md", f); },
         JournalError::io(dir / "note.md", EIO)},
        {test::FsCall::read, [&](storage::FileSystem& f) { digest.matches(dir / "note.md", f); },
         JournalError::io(dir / "note.md", EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::fsCallName(c.call));
        test::FaultInjectingFileSystem failing(
            [&](const test::FsCallInfo& call) -> long { return call.call == c.call ? -EIO : 0; });
        EXPECT_EQ(journalError([&] { c.body(failing); }), c.error);
    }
}

}  // namespace
}  // namespace velto::core::identitydisk
