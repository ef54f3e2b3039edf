#include "PlanFixture.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::plantest {
namespace {

using Kind = PlanBuilder::Projection::Kind;

TEST(PlanProjection, WritesMovesAndRemovals) {
    PlanFixture f;
    fs::create_directories(f.lib / "d");
    test::writeFile(f.lib / "gone" / "deep" / "x", "x");
    auto builder = f.builder();
    builder.write(f.lib / "d" / "new.txt", bytes("hello"));
    EXPECT_EQ(builder.project(f.lib / "d" / "new.txt", false).kind, Kind::content);
    builder.move(f.lib / "d", f.lib / "e");
    EXPECT_EQ(builder.project(f.lib / "e" / "new.txt", false).kind, Kind::content);
    EXPECT_EQ(builder.project(f.lib / "d" / "new.txt", false).kind, Kind::absent);
    EXPECT_EQ(builder.data(f.lib / "e" / "new.txt"), bytes("hello"));
    auto original = builder.original(f.lib / "e");
    EXPECT_EQ(PlanBuilder::comparedKey(*original), PlanBuilder::comparedKey(f.lib / "d"));

    builder.trash(f.lib / "gone");
    EXPECT_FALSE(builder.contains(f.lib / "gone" / "deep" / "x"));
    builder.write(f.lib / "gone" / "deep" / "x", bytes("again"));
    EXPECT_TRUE(builder.contains(f.lib / "gone" / "deep" / "x"));
    EXPECT_TRUE(builder.contains(f.lib / "gone"));  // its folders are planned again
    // Letter case makes another path.
    EXPECT_FALSE(builder.contains(f.lib / "E"));
}

TEST(PlanProjection, PlannedRemovalOfAFile) {
    PlanFixture f;
    test::writeFile(f.lib / "f", "body");
    auto builder = f.builder();
    builder.write(f.lib / "f", std::nullopt);
    EXPECT_FALSE(builder.contains(f.lib / "f"));
    EXPECT_FALSE(builder.fingerprint(f.lib / "f"));
    EXPECT_FALSE(builder.data(f.lib / "f"));
    EXPECT_EQ(builder.identity(f.lib / "f").generation,
              storage::FileIdentity::read(*velto::test::realFileSystem(), f.lib / "f"));
    EXPECT_TRUE(builder.original(f.lib / "f"));
}

TEST(PlanProjection, IdentityOfCopiesMarkersAndFolders) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "a.txt", "a");
    test::writeFile(f.lib / "one.txt", "one");
    auto builder = f.builder();
    builder.transfer(f.lib / "src", f.lib / "dst", true);
    auto copied = builder.project(f.lib / "dst" / "a.txt", false);
    EXPECT_EQ(copied.kind, Kind::disk);
    EXPECT_TRUE(copied.copied);
    EXPECT_EQ(builder.project(f.lib / "src", true).kind, Kind::absent);  // removeTree
    EXPECT_TRUE(builder.identity(f.lib / "dst" / "a.txt").sha256);

    builder.directory(f.lib / "m");
    builder.write(f.lib / "m" / ".velto-id", bytes(f.bubbleId.uuidString() + "\n"));
    EXPECT_EQ(builder.identity(f.lib / "m").marker, f.bubbleId);
    EXPECT_EQ(
        journalFailure([&] { builder.write(f.lib / "one.txt" / ".." / "x", bytes("n")); })->kind(),
        JournalError::Kind::unsafePath);
}

TEST(PlanProjection, FingerprintOfPlannedFolderFails) {
    PlanFixture f;
    auto builder = f.builder();
    builder.directory(f.lib / "new");
    EXPECT_EQ(journalFailure([&] { builder.fingerprint(f.lib / "new"); })->kind(),
              JournalError::Kind::conflict);
    EXPECT_FALSE(builder.fingerprint(f.lib / "nothing"));
    EXPECT_EQ(journalFailure([&] { builder.identity(f.lib / "nothing"); })->kind(),
              JournalError::Kind::conflict);
}

TEST(PlanProjection, StepContentLoading) {
    PlanFixture f;
    test::writeFile(f.lib / "big", std::string(100, 'a'));
    auto builder = f.builder();
    auto reference = StepContent::make(realFiles(), f.lib / "big",
                                       StoredPath::library(storage::RelativePath("big")));
    StepContent file;
    file.sha256 = storage::ContentHash::sha256(std::string(40, 'a'));
    file.file = StepContent::File{StoredPath::library(storage::RelativePath("big")), 40};
    EXPECT_EQ(file.load(builder), bytes(std::string(40, 'a')));  // a grown file still loads
    file.file->count = 200;
    EXPECT_EQ(journalFailure([&] { file.load(builder); })->kind(), JournalError::Kind::conflict);

    auto blobDigest = storage::ContentHash::sha256(std::string("blob"));
    auto blobs = f.storage() / "journal" / "blobs";
    test::writeFile(blobs / blobDigest, "blob");
    StepContent blob{blobDigest, std::nullopt, blobDigest, std::nullopt};
    EXPECT_EQ(blob.load(builder), bytes("blob"));

    std::string upper = blobDigest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    test::writeFile(blobs / upper, "blob");
    struct Case {
        StepContent content;
        JournalError::Kind kind;
    };
    const Case cases[] = {
        {StepContent{blobDigest, std::nullopt, upper, std::nullopt},
         JournalError::Kind::invalidRecord},
        {StepContent{storage::ContentHash::sha256(std::string("x")), std::nullopt,
                     storage::ContentHash::sha256(std::string("x")), std::nullopt},
         JournalError::Kind::invalidRecord},
        {StepContent::digest(blobDigest), JournalError::Kind::invalidRecord},
        {StepContent{blobDigest, bytes("blob"), blobDigest, std::nullopt},
         JournalError::Kind::invalidRecord},
        {StepContent{blobDigest, bytes("other"), std::nullopt, std::nullopt},
         JournalError::Kind::invalidRecord},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(journalFailure([&] { c.content.load(builder); })->kind(), c.kind);
    }
    // A referenced file swapped for a link or a folder is a conflict.
    fs::remove(f.lib / "big");
    fs::create_directories(f.lib / "big");
    file.file->count = 40;
    EXPECT_EQ(journalFailure([&] { file.load(builder); })->kind(), JournalError::Kind::conflict);
    fs::remove(f.lib / "big");
    test::writeFile(f.temp / "outside", std::string(100, 'a'));
    fs::create_symlink(f.temp / "outside", f.lib / "big");
    EXPECT_EQ(journalFailure([&] { file.load(builder); })->kind(), JournalError::Kind::conflict);
    (void)reference;
}

}  // namespace
}  // namespace velto::core::plantest
