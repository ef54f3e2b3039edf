// Names compared as text at the disk boundary, and the file system the builder is given.

#include <cerrno>
#include <memory>

#include "PlanFixture.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::plantest {
namespace {

using K = PlanStep::Kind;

const std::string kComposed = "caf\xC3\xA9";     // café, NFC
const std::string kDecomposed = "cafe\xCC\x81";  // café, NFD
// Two spellings of one name, neither composed (marks in canonical and in swapped order);
// composed it is U+1EAD.
const std::string kMarksInOrder = "a\xCC\xA3\xCC\x82";
const std::string kMarksSwapped = "a\xCC\x82\xCC\xA3";
const std::string kMarksComposed = "\xE1\xBA\xAD";

std::optional<EditorError::Kind> editorFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const EditorError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(PlanNames, AComposedNameFindsItsDecomposedFileOnDisk) {
    PlanFixture f;
    test::writeFile(f.lib / kDecomposed, "old");
    auto builder = f.builder();
    EXPECT_TRUE(builder.contains(f.lib / kComposed));
    // The same bytes: nothing to write. Other bytes: a rewrite of the file that is there,
    // not a second file beside it.
    builder.write(f.lib / kComposed, bytes("old"));
    EXPECT_TRUE(builder.isEmpty());
    builder.write(f.lib / kComposed, bytes("new"));
    ASSERT_EQ(kinds(builder.plan()), std::vector<K>{K::write});
    ASSERT_TRUE(builder.plan().steps[0].previous);
    EXPECT_EQ(builder.plan().steps[0].previous->sha256, storage::ContentHash::sha256("old"));
    // Either spelling names the one file the plan now writes.
    EXPECT_EQ(builder.data(f.lib / kDecomposed), bytes("new"));
}

TEST(PlanNames, AComposedFolderNameFindsItsDecomposedFolder) {
    PlanFixture f;
    fs::create_directories(f.lib / kDecomposed);
    auto builder = f.builder();
    builder.directory(f.lib / kComposed);
    EXPECT_TRUE(builder.isEmpty());
    builder.write(f.lib / kComposed / "x", bytes("x"));
    EXPECT_EQ(kinds(builder.plan()), std::vector<K>{K::write});
}

TEST(PlanNames, MovingOntoAnEquivalentNameIsANameConflict) {
    PlanFixture f;
    test::writeFile(f.lib / kDecomposed, "there");
    test::writeFile(f.lib / "a", "a");
    auto builder = f.builder();
    EXPECT_EQ(editorFailure([&] { builder.move(f.lib / "a", f.lib / kComposed); }),
              EditorError::Kind::nameConflict);
    EXPECT_TRUE(builder.isEmpty());
}

TEST(PlanNames, RespellingANameIsAMoveOfTheSameItem) {
    PlanFixture f;
    fs::create_directories(f.lib / kDecomposed);
    auto before = realFiles().diskIdentity(f.lib / kDecomposed);
    auto builder = f.builder();
    builder.move(f.lib / kDecomposed, f.lib / kComposed);
    ASSERT_EQ(kinds(builder.plan()), std::vector<K>{K::move});
    const auto& step = builder.plan().steps[0];
    EXPECT_EQ(step.path.relative.components().front(), kDecomposed);
    EXPECT_EQ(step.to->relative.components().front(), kComposed);
    EXPECT_EQ(step.identity, before);
    // Still a rename of that one item afterwards, and not into itself.
    EXPECT_TRUE(builder.contains(f.lib / kComposed));
    // The same spelling twice is still a move into itself.
    EXPECT_EQ(journalFailure([&] { builder.move(f.lib / "x", f.lib / "x"); })->kind(),
              JournalError::Kind::unsafePath);
}

TEST(PlanNames, AFolderHoldingTwoEquivalentNamesIsRefused) {
    struct Twins {
        std::string first, second;
    } pairs[] = {{kComposed, kDecomposed}, {kMarksInOrder, kMarksSwapped}};
    for (const Twins& twins : pairs) {
        PlanFixture f;
        test::writeFile(f.lib / "t" / twins.first, "1");
        test::writeFile(f.lib / "t" / twins.second, "2");
        test::writeFile(f.lib / "a", "a");
        auto builder = f.builder();
        const fs::path t = f.lib / "t";
        std::vector<std::function<void()>> plans = {
            [&] { builder.copy(t, f.lib / "copy"); },
            [&] { builder.transfer(t, f.lib / "elsewhere", true); },
        };
        // Whichever spelling is asked for, the composed one included, and even the exact
        // bytes of one of the entries: nothing could tell which item is meant.
        for (const std::string& asked :
             {twins.first, twins.second, base::normalizeNFC(twins.first)}) {
            plans.push_back([&, asked] { builder.write(t / asked, bytes("x")); });
            plans.push_back([&, asked] { builder.directory(t / asked / "d"); });
            plans.push_back([&, asked] { builder.move(t / asked, f.lib / "moved"); });
            plans.push_back([&, asked] { builder.copy(t / asked, f.lib / "copied"); });
            plans.push_back([&, asked] { builder.copy(f.lib / "a", t / asked); });
        }
        for (std::size_t i = 0; i < plans.size(); ++i) {
            auto failure = journalFailure(plans[i]);
            ASSERT_TRUE(failure) << i;
            EXPECT_EQ(failure->kind(), JournalError::Kind::conflict) << i;
        }
        EXPECT_TRUE(builder.isEmpty());
    }
}

// The real file system, with listings and status reads that a test can fail or count.
class ProbedFileSystem : public storage::RealFileSystem {
public:
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        ++statusReads;
        if (statusError != 0) return -statusError;
        return RealFileSystem::statx(dirfd, path, flags, mask, out);
    }
    ssize_t getdents64(int fd, void* buffer, size_t count) override {
        ++listings;
        return RealFileSystem::getdents64(fd, buffer, count);
    }
    int statusReads = 0;
    int listings = 0;
    int statusError = 0;
};

TEST(PlanNames, TheBuilderReadsTheDiskThroughTheFileSystemItIsGiven) {
    PlanFixture f;
    test::writeFile(f.lib / "f", "x");
    auto probed = std::make_shared<ProbedFileSystem>();
    PlanBuilder builder(ChangeKind::create, "t", f.context(), probed);
    builder.write(f.lib / "f", bytes("y"));
    EXPECT_GT(probed->statusReads, 0);
    // ASCII names are never looked up by listing a folder.
    EXPECT_EQ(probed->listings, 0);
    // A missing name with a non-ASCII byte is looked for under its other spellings.
    builder.write(f.lib / kComposed, bytes("y"));
    EXPECT_GT(probed->listings, 0);

    probed->statusError = EIO;
    auto failure = journalFailure([&] { builder.write(f.lib / "g", bytes("z")); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), JournalError::Kind::io);
}

TEST(PlanNames, ACopyOfManyNonAsciiNamesListsEachFolderOnce) {
    // The listings of a copy plan do not grow with the number of names in a folder: each
    // folder is read once, not once per name.
    auto listingsFor = [](int files) {
        PlanFixture f;
        const std::string folder = "\xE7\x9B\xAE\xE5\xBD\x95";  // 目录
        for (int i = 0; i < files; ++i)
            test::writeFile(f.lib / "src" / folder / ("\xE6\x96\x87" + std::to_string(i)), "x");
        auto probed = std::make_shared<ProbedFileSystem>();
        PlanBuilder builder(ChangeKind::duplicate, "t", f.context(), probed);
        builder.copy(f.lib / "src", f.lib / "dst");
        EXPECT_EQ(builder.plan().steps.size(), static_cast<std::size_t>(files + 2));
        return probed->listings;
    };
    EXPECT_EQ(listingsFor(40), listingsFor(4));
}

}  // namespace
}  // namespace velto::core::plantest
