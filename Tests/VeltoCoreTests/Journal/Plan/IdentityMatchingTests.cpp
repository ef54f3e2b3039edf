#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanPrecondition.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

const base::Uuid kBubble = *base::Uuid::parse("6F1D2E3C-4B5A-4968-8776-A5B4C3D2E1F0");

StepIdentity markerIdentity(base::Uuid uuid) {
    StepIdentity identity;
    identity.marker = uuid;
    return identity;
}
StepIdentity generationOf(const fs::path& url) {
    StepIdentity identity;
    identity.generation = storage::FileIdentity::read(*velto::test::realFileSystem(), url);
    return identity;
}
StepIdentity digestIdentity(const std::string& bytes) {
    StepIdentity identity;
    identity.sha256 = storage::ContentHash::sha256(bytes);
    return identity;
}

const StepIdentity::TreeMatcher kNoTree;

storage::FileSystem& files() {
    return *velto::test::realFileSystem();
}

TEST(StepIdentityMatching, MarkerDecidesBeforeGeneration) {
    test::TempDir dir;
    fs::path bubble = dir / "Bubble";
    test::writeFile(bubble / ".velto-id", "  " + kBubble.lowercaseString() + "\n");
    StepIdentity identity = generationOf(bubble);
    identity.marker = kBubble;
    EXPECT_TRUE(identity.matches(files(), bubble, kNoTree));

    // Recreated with a new inode: the marker still names it.
    fs::remove_all(bubble);
    test::writeFile(dir / "spacer", "x");
    test::writeFile(bubble / ".velto-id", kBubble.uuidString());
    EXPECT_FALSE(generationOf(bubble) == identity);
    EXPECT_TRUE(identity.matches(files(), bubble, kNoTree));

    EXPECT_FALSE(markerIdentity(base::Uuid::random()).matches(files(), bubble, kNoTree));
    EXPECT_FALSE(markerIdentity(kBubble).matches(files(), bubble / ".velto-id", kNoTree));
    EXPECT_FALSE(markerIdentity(kBubble).matches(files(), dir / "missing", kNoTree));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setUp;
    };
    const Case unreadable[] = {
        {"no marker", [](const fs::path& f) { fs::create_directories(f); }},
        {"not a uuid", [](const fs::path& f) { test::writeFile(f / ".velto-id", "hello"); }},
        {"marker folder", [](const fs::path& f) { fs::create_directories(f / ".velto-id"); }},
        {"marker fifo",
         [](const fs::path& f) {
             fs::create_directories(f);
             ::mkfifo((f / ".velto-id").c_str(), 0600);
         }},
        {"marker link",
         [&](const fs::path& f) {
             fs::create_directories(f);
             fs::create_symlink(bubble / ".velto-id", f / ".velto-id");
         }},
    };
    for (const Case& c : unreadable) {
        fs::path folder = dir / c.name;
        c.setUp(folder);
        EXPECT_FALSE(markerIdentity(kBubble).matches(files(), folder, kNoTree)) << c.name;
    }
}

// Matching reads a marker as the Bubble store does: white space of any kind around the
// UUID, up to the size a marker may have.
TEST(StepIdentityMatching, MarkersReadAsTheBubbleStoreReadsThem) {
    test::TempDir dir;
    const std::string uuid = kBubble.lowercaseString();
    const std::string markers[] = {
        std::string(300, ' ') + uuid,
        uuid + std::string(4000, '\n'),
        "\u3000" + uuid + "\u00A0",
    };
    int n = 0;
    for (const std::string& marker : markers) {
        const fs::path folder = dir / std::to_string(n++);
        test::writeFile(folder / ".velto-id", marker);
        EXPECT_TRUE(markerIdentity(kBubble).matches(files(), folder, kNoTree)) << n;
    }
    // Larger than a marker can be: damaged, so no match.
    test::writeFile(dir / "large" / ".velto-id", uuid + std::string(5000, '\n'));
    EXPECT_FALSE(markerIdentity(kBubble).matches(files(), dir / "large", kNoTree));
    // Not UTF-8: no UUID, so no match.
    test::writeFile(dir / "bytes" / ".velto-id", uuid + "\xFF");
    EXPECT_FALSE(markerIdentity(kBubble).matches(files(), dir / "bytes", kNoTree));
}

TEST(StepIdentityMatching, GenerationAndDigest) {
    test::TempDir dir;
    fs::path file = dir / "a.md";
    test::writeFile(file, "same");
    StepIdentity generation = generationOf(file);
    StepIdentity digest = digestIdentity("same");
    EXPECT_TRUE(generation.matches(files(), file, kNoTree));
    EXPECT_TRUE(digest.matches(files(), file, kNoTree));

    // Replaced by another file with the same bytes.
    test::writeFile(dir / "b.md", "same");
    fs::rename(dir / "b.md", file);
    EXPECT_FALSE(generation.matches(files(), file, kNoTree));
    EXPECT_TRUE(digest.matches(files(), file, kNoTree));
    EXPECT_FALSE(digestIdentity("other").matches(files(), file, kNoTree));

    fs::create_directories(dir / "folder");
    EXPECT_FALSE(digest.matches(files(), dir / "folder", kNoTree));
    fs::create_symlink(file, dir / "link");
    EXPECT_FALSE(digest.matches(files(), dir / "link", kNoTree));
    EXPECT_FALSE(generationOf(file).matches(files(), dir / "link", kNoTree));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(digest.matches(files(), dir / "fifo", kNoTree));  // never blocks

    EXPECT_FALSE(StepIdentity{}.matches(files(), file, kNoTree));
    EXPECT_FALSE(StepIdentity{}.matches(files(), dir / "folder", kNoTree));
}

TEST(StepIdentityMatching, TreeIsComparedOnlyForFolders) {
    test::TempDir dir;
    fs::create_directories(dir / "tree");
    test::writeFile(dir / "file", "x");
    StepIdentity identity;
    identity.tree = TreeManifest{{TreeManifest::Entry{"", 0, std::nullopt, 0755}}};
    int calls = 0;
    auto answer = [&](bool result) {
        return [&, result](const fs::path& folder, const TreeManifest& manifest) {
            ++calls;
            EXPECT_EQ(folder, dir / "tree");
            EXPECT_EQ(manifest, *identity.tree);
            return result;
        };
    };
    EXPECT_TRUE(identity.matches(files(), dir / "tree", answer(true)));
    EXPECT_FALSE(identity.matches(files(), dir / "tree", answer(false)));
    EXPECT_FALSE(identity.matches(files(), dir / "file", answer(true)));
    EXPECT_FALSE(identity.matches(files(), dir / "missing", answer(true)));
    EXPECT_FALSE(identity.matches(files(), dir / "tree", kNoTree));
    EXPECT_EQ(calls, 2);
}

// An item is reached through link-refusing descriptors: a link on the folders above it is
// refused, never followed to whatever it points at.
TEST(StepIdentityMatching, ALinkOnTheWayIsRefusedNotFollowed) {
    test::TempDir dir;
    test::writeFile(dir / "real" / "Bubble" / ".velto-id", kBubble.uuidString());
    test::writeFile(dir / "real" / "a.md", "same");
    fs::create_symlink(dir / "real", dir / "link");
    const struct {
        StepIdentity identity;
        fs::path url;
    } cases[] = {
        {markerIdentity(kBubble), dir / "link" / "Bubble"},
        {generationOf(dir / "real" / "a.md"), dir / "link" / "a.md"},
        {digestIdentity("same"), dir / "link" / "a.md"},
    };
    for (const auto& c : cases) {
        try {
            c.identity.matches(files(), c.url, kNoTree);
            ADD_FAILURE() << "matched through a link: " << c.url;
        } catch (const JournalError& error) {
            EXPECT_EQ(error, JournalError::unsafePath(c.url));
        }
    }
    try {
        PlanPrecondition{}.holds(files(), dir / "link" / "new.md", kNoTree);
        ADD_FAILURE() << "absence checked through a link";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::unsafePath(dir / "link" / "new.md"));
    }
}

TEST(PlanPreconditionHolds, ContentAndAbsence) {
    test::TempDir dir;
    fs::path path = dir / "note.md";

    PlanPrecondition absent;
    EXPECT_TRUE(absent.holds(files(), path, kNoTree));
    fs::create_symlink(dir / "nowhere", path);
    EXPECT_FALSE(absent.holds(files(), path, kNoTree));
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_FALSE(absent.holds(files(), path, kNoTree));
    fs::remove(path);

    test::writeFile(path, "body");
    PlanPrecondition content;
    content.sha256 = storage::ContentHash::sha256(std::string_view("body"));
    EXPECT_TRUE(content.holds(files(), path, kNoTree));
    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(content.holds(files(), path, kNoTree));
    test::writeFile(path, "changed");
    EXPECT_FALSE(content.holds(files(), path, kNoTree));
    EXPECT_FALSE(content.holds(files(), dir / "missing", kNoTree));

    // An identity decides alone; the digest is not looked at.
    test::writeFile(dir / "Bubble/.velto-id", kBubble.uuidString());
    PlanPrecondition bubble;
    bubble.uuid = kBubble;
    bubble.identity = markerIdentity(kBubble);
    bubble.sha256 = "0000";
    EXPECT_TRUE(bubble.holds(files(), dir / "Bubble", kNoTree));
    test::writeFile(dir / "Bubble/inside.md", "new");
    EXPECT_TRUE(bubble.holds(files(), dir / "Bubble", kNoTree));
}

TEST(PlanPreconditionHolds, UnreadableFileIsAnIoError) {
    test::TempDir dir;
    fs::path path = dir / "secret";
    test::writeFile(path, "body");
    ::chmod(path.c_str(), 0000);
    ::chmod(dir.path().c_str(), 0755);
    PlanPrecondition content;
    content.sha256 = storage::ContentHash::sha256(std::string_view("body"));
    int status = test::runUnprivileged([&] {
        try {
            content.holds(files(), path, kNoTree);
        } catch (const JournalError& error) {
            return error == JournalError::io(path, EACCES) ? 0 : 2;
        } catch (...) {
            return 3;
        }
        return 1;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

// Every look-up goes through the file system it is given: its failures are the journal's.
TEST(PlanPreconditionHolds, LooksThroughTheGivenFileSystem) {
    test::TempDir dir;
    test::writeFile(dir / "note.md", "body");
    test::writeFile(dir / "Bubble/.velto-id", kBubble.uuidString());
    PlanPrecondition content;
    content.sha256 = storage::ContentHash::sha256(std::string_view("body"));
    PlanPrecondition bubble;
    bubble.identity = markerIdentity(kBubble);
    struct Case {
        const PlanPrecondition& precondition;
        fs::path path;
        test::FsCall failing;
        fs::path reported;
    } cases[] = {
        {content, dir / "note.md", test::FsCall::statx, dir / "note.md"},
        {content, dir / "note.md", test::FsCall::read, dir / "note.md"},
        {bubble, dir / "Bubble", test::FsCall::read, dir / "Bubble/.velto-id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::fsCallName(c.failing));
        test::FaultInjectingFileSystem failing([&](const test::FsCallInfo& call) -> long {
            return call.call == c.failing ? -EIO : 0;
        });
        EXPECT_TRUE(c.precondition.holds(files(), c.path, kNoTree));
        try {
            c.precondition.holds(failing, c.path, kNoTree);
            ADD_FAILURE() << "a failed look-up passed";
        } catch (const JournalError& error) {
            EXPECT_EQ(error, JournalError::io(c.reported, EIO));
        }
    }
}

}  // namespace
}  // namespace velto::core
