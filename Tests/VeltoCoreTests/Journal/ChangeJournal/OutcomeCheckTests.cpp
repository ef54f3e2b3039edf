#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;
using test::operation;
using test::recordOf;
using test::stepOf;
using test::writing;

std::optional<fs::path> survives(const fs::path& url, std::int64_t after,
                                 std::vector<ChangeStep> steps) {
    return ChangeJournal::survivingPath(url, after, recordOf(std::move(steps)));
}

TEST(SurvivingPathTest, FollowsMovesOfTheItemAndOfFoldersHoldingIt) {
    const auto moved = survives("/lib/a/f", 0,
                                {stepOf(operation(Kind::mkdir, "/lib/x")),
                                 stepOf(operation(Kind::move, "/lib/a", "/lib/b")),
                                 stepOf(operation(Kind::restore, "/lib/b/f", "/lib/c/g")),
                                 stepOf(operation(Kind::move, "/lib/zz", "/lib/yy"))});
    EXPECT_EQ(moved, fs::path("/lib/c/g"));
    // A created folder's trailing "/" names the same folder.
    EXPECT_EQ(survives("/lib/a/", -1, {stepOf(operation(Kind::move, "/lib/a/", "/lib/b/"))}),
              fs::path("/lib/b"));
    // A move without a destination, a sibling whose name only starts alike, and a step
    // that is not done move nothing.
    EXPECT_EQ(survives("/lib/ab", -1,
                       {stepOf(operation(Kind::move, "/lib/a", std::nullopt)),
                        stepOf(operation(Kind::move, "/lib/a", "/lib/q")),
                        stepOf(operation(Kind::move, "/lib/ab", "/lib/r"), Status::running)}),
              fs::path("/lib/ab"));
}

TEST(SurvivingPathTest, OnlyTheStepsAfterTheGivenOneThatAreDoneCount) {
    const std::vector<ChangeStep> steps = {
        stepOf(operation(Kind::trash, "/lib/a")), stepOf(writing("/lib/a/f", "x")),
        stepOf(operation(Kind::trash, "/lib/a"), Status::failed),
        stepOf(operation(Kind::rmdir, "/lib/a"), Status::skipped)};
    EXPECT_EQ(survives("/lib/a/f", 1, steps), fs::path("/lib/a/f"));
    EXPECT_EQ(survives("/lib/a/f", -1, steps), std::nullopt);
    EXPECT_EQ(survives("/lib/a/f", 7, steps), fs::path("/lib/a/f"));
}

TEST(SurvivingPathTest, ReplacementsAreExactAndRemovalsTakeEverythingUnderThem) {
    struct Case {
        JournalOperation later;
        fs::path asked;
        bool survives;
    };
    JournalOperation copy = operation(Kind::copyTree, "/src", "/lib/t");
    JournalOperation copyWithoutDestination = operation(Kind::copyTree, "/lib/t");
    const std::vector<Case> cases = {
        {writing("/lib/a/f", "x"), "/lib/a/f", false},
        {writing("/lib/a/f", "x"), "/lib/a", true},
        {operation(Kind::mkdir, "/lib/a/"), "/lib/a", false},
        {operation(Kind::mkdir, "/lib/a"), "/lib/a/f", true},
        {operation(Kind::marker, "/lib/a/.velto-id"), "/lib/a/.velto-id", false},
        {operation(Kind::origin, "/lib/a/o"), "/lib/a/o/", false},
        {operation(Kind::rmdir, "/lib/a"), "/lib/a/f/g", false},
        {operation(Kind::rmdir, "/lib/a"), "/lib/ab", true},
        {operation(Kind::trash, "/lib/a"), "/lib/a", false},
        {operation(Kind::removeTree, "/lib/a"), "/lib/a/f", false},
        {copy, "/lib/t/x", false},
        {copy, "/src/x", true},
        {copyWithoutDestination, "/lib/t/x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(JournalOperation::rawValue(c.later.op)) + " " + c.later.path +
                     " asked " + c.asked.native());
        const auto result =
            survives(c.asked, 0, {stepOf(writing("/lib/first", "")), stepOf(c.later)});
        EXPECT_EQ(result.has_value(), c.survives);
    }
}

TEST(SurvivingPathTest, EquivalentSpellingsAreOnePlace) {
    // "é" composed in the record's move, decomposed in the path asked about; "/private/tmp"
    // and "/tmp" are one folder in records written where they are.
    EXPECT_EQ(survives("/lib/cafe\xcc\x81/f", -1,
                       {stepOf(operation(Kind::move, "/lib/caf\xc3\xa9", "/lib/b"))}),
              fs::path("/lib/b/f"));
    EXPECT_EQ(survives("/private/tmp/a/f", -1, {stepOf(operation(Kind::move, "/tmp/a", "/tmp/b"))}),
              fs::path("/tmp/b/f"));
    EXPECT_EQ(survives("/lib/cafe\xcc\x81", -1, {stepOf(writing("/lib/caf\xc3\xa9", "x"))}),
              std::nullopt);
}

class OutcomeCheckTest : public ::testing::Test, protected test::JournalFixture {
protected:
    fs::path lib() const { return journal->paths().root.url(); }

    bool complete(const ChangeRecord& record) {
        auto held = journal->enter();
        return journal->effectsComplete(held, record, journal->runner(record));
    }

    std::optional<JournalError> failure(const ChangeRecord& record) {
        return velto::test::errorOf<JournalError>([&] { complete(record); });
    }

    JournalIdentity identityOf(const fs::path& path) { return JournalIdentity::read(path, *disk); }
};

TEST_F(OutcomeCheckTest, ARecordIsCompleteOnlyWithEveryStepDoneAndItsCursorAtTheEnd) {
    EXPECT_TRUE(complete(recordOf({})));

    velto::test::writeFile(lib() / "f", "x");
    ChangeRecord record =
        recordOf({stepOf(writing(lib() / "f", "x")), stepOf(operation(Kind::mkdir, lib()))});
    EXPECT_TRUE(complete(record));
    record.cursor -= 1;
    EXPECT_FALSE(complete(record));

    record = recordOf({stepOf(writing(lib() / "f", "x")),
                       stepOf(operation(Kind::mkdir, lib() / "new"), Status::skipped)});
    EXPECT_FALSE(complete(record));
}

TEST_F(OutcomeCheckTest, WrittenFilesAreJudgedByContentAndByPermissionsOnlyWithContent) {
    const fs::path file = lib() / "f";
    velto::test::writeFile(file, "new");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    JournalOperation op = writing(file, "new");
    EXPECT_TRUE(complete(recordOf({stepOf(op)})));
    op.permissions = 0100640;  // only the low nine bits are compared
    EXPECT_TRUE(complete(recordOf({stepOf(op)})));
    op.permissions = 0600;
    EXPECT_FALSE(complete(recordOf({stepOf(op)})));

    EXPECT_FALSE(complete(recordOf({stepOf(writing(file, "old"))})));
    // A removal (no content) is done when nothing is there.
    JournalOperation removal = operation(Kind::write, file);
    removal.permissions = 0600;
    EXPECT_FALSE(complete(recordOf({stepOf(removal)})));
    fs::remove(file);
    EXPECT_TRUE(complete(recordOf({stepOf(removal)})));
    EXPECT_FALSE(complete(recordOf({stepOf(writing(file, "new"))})));

    // Markers and origin files are judged the same way.
    velto::test::writeFile(lib() / "B" / ".velto-id", "id");
    EXPECT_TRUE(complete(recordOf({stepOf([&] {
        JournalOperation marker = writing(lib() / "B" / ".velto-id", "id");
        marker.op = Kind::marker;
        return marker;
    }())})));
    JournalOperation origin = writing(lib() / "B" / "origin", "o");
    origin.op = Kind::origin;
    EXPECT_FALSE(complete(recordOf({stepOf(origin)})));
}

TEST_F(OutcomeCheckTest, SomethingElseWhereAFileWasWrittenIsAConflictAndALinkIsUnsafe) {
    const fs::path file = lib() / "f";
    fs::create_directories(file);
    EXPECT_EQ(failure(recordOf({stepOf(writing(file, "x"))})), JournalError::conflict(file));

    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    // Judged without ever waiting on the FIFO.
    EXPECT_EQ(failure(recordOf({stepOf(writing(file, "x"))})), JournalError::conflict(file));

    fs::remove(file);
    velto::test::writeFile(dir / "outside", "x");
    fs::create_symlink(dir / "outside", file);
    EXPECT_EQ(failure(recordOf({stepOf(writing(file, "x"))})), JournalError::unsafePath(file));

    // A folder on the way swapped for a link to a place holding the expected file.
    fs::create_directories(dir / "elsewhere");
    velto::test::writeFile(dir / "elsewhere" / "g", "x");
    fs::create_symlink(dir / "elsewhere", lib() / "d");
    EXPECT_EQ(failure(recordOf({stepOf(writing(lib() / "d" / "g", "x"))})),
              JournalError::unsafePath(lib() / "d" / "g"));
}

// "éü" composed, decomposed, and with only its first letter composed.
const std::string kTwinComposed = "\xc3\xa9\xc3\xbc";
const std::string kTwinDecomposed = "e\xcc\x81u\xcc\x88";
const std::string kTwinMixed = "\xc3\xa9u\xcc\x88";

TEST_F(OutcomeCheckTest, AStoredNameFindsItsFileInTheOtherNormalisationButNotOneOfTwoTwins) {
    velto::test::writeFile(lib() / kTwinDecomposed, "x");
    EXPECT_TRUE(complete(recordOf({stepOf(writing(lib() / kTwinComposed, "x"))})));

    // With both spellings on disk, a third one cannot tell which is meant.
    velto::test::writeFile(lib() / kTwinComposed, "x");
    const auto error = failure(recordOf({stepOf(writing(lib() / kTwinMixed, "x"))}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::conflict);
}

TEST_F(OutcomeCheckTest, LaterStepsDecideWhatIsTestedAndWhere) {
    // The first write is overwritten by a later one; only the last content is expected.
    velto::test::writeFile(lib() / "f", "second");
    EXPECT_TRUE(complete(
        recordOf({stepOf(writing(lib() / "f", "first")), stepOf(writing(lib() / "f", "second"))})));

    // A file under a folder that was trashed afterwards is not looked for.
    EXPECT_TRUE(complete(recordOf({stepOf(operation(Kind::mkdir, lib() / "gone")),
                                   stepOf(writing(lib() / "gone" / "g", "x")),
                                   stepOf(operation(Kind::trash, lib() / "gone"))})));

    // A file under a folder that was moved afterwards is looked for at the folder's new place.
    velto::test::writeFile(lib() / "e" / "f", "x");
    JournalOperation move = operation(Kind::move, lib() / "d", lib() / "e");
    move.identity = identityOf(lib() / "e");
    const ChangeRecord record = recordOf({stepOf(operation(Kind::mkdir, lib() / "d")),
                                          stepOf(writing(lib() / "d" / "f", "x")), stepOf(move)});
    EXPECT_TRUE(complete(record));
    velto::test::writeFile(lib() / "e" / "f", "y");
    EXPECT_FALSE(complete(record));
}

TEST_F(OutcomeCheckTest, FoldersMovesAndRemovalsAreJudgedByWhatIsThere) {
    fs::create_directories(lib() / "d");
    EXPECT_TRUE(complete(recordOf({stepOf(operation(Kind::mkdir, lib() / "d/"))})));
    velto::test::writeFile(lib() / "plain", "x");
    EXPECT_FALSE(complete(recordOf({stepOf(operation(Kind::mkdir, lib() / "plain"))})));
    EXPECT_EQ(failure(recordOf({stepOf(operation(Kind::mkdir, lib() / "missing"))})),
              JournalError::io(lib() / "missing", ENOENT));
    fs::create_symlink(lib() / "d", lib() / "link");
    EXPECT_EQ(failure(recordOf({stepOf(operation(Kind::mkdir, lib() / "link"))})),
              JournalError::unsafePath(lib() / "link"));

    JournalOperation move = operation(Kind::move, lib() / "old", lib() / "plain");
    EXPECT_FALSE(complete(recordOf({stepOf(move)})));  // no identity to recognise it by
    move.identity = identityOf(lib() / "plain");
    EXPECT_TRUE(complete(recordOf({stepOf(move)})));
    move.identity = identityOf(lib() / "d");
    EXPECT_FALSE(complete(recordOf({stepOf(move)})));

    for (const Kind kind : {Kind::rmdir, Kind::trash, Kind::removeTree}) {
        SCOPED_TRACE(std::string(JournalOperation::rawValue(kind)));
        EXPECT_FALSE(complete(recordOf({stepOf(operation(kind, lib() / "d"))})));
        EXPECT_TRUE(complete(recordOf({stepOf(operation(kind, lib() / "absent"))})));
        // A link left where an item was removed is never looked through.
        EXPECT_EQ(failure(recordOf({stepOf(operation(kind, lib() / "link"))})),
                  JournalError::unsafePath(lib() / "link"));
    }
}

TEST_F(OutcomeCheckTest, ACopiedTreeMatchesItsManifestEntryByEntry) {
    const fs::path to = lib() / "copy";
    fs::create_directories(to / "sub");
    velto::test::writeFile(to / "sub" / "f", "content");
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((to / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((to / "sub" / "f").c_str(), 0644), 0);

    JournalOperation copy = operation(Kind::copyTree, dir / "source", to);
    EXPECT_FALSE(complete(recordOf({stepOf(copy)})));  // no manifest
    copy.manifest = JournalTreeManifest::read(to, *disk);
    const ChangeRecord record = recordOf({stepOf(copy)});
    EXPECT_TRUE(complete(record));

    ASSERT_EQ(::chmod((to / "sub").c_str(), 0750), 0);
    EXPECT_FALSE(complete(record));  // a folder's permissions count too
    ASSERT_EQ(::chmod((to / "sub").c_str(), 0700), 0);

    velto::test::writeFile(to / "sub" / "f", "changed");
    ASSERT_EQ(::chmod((to / "sub" / "f").c_str(), 0644), 0);
    EXPECT_FALSE(complete(record));
    // An entry that a later step wrote again is not held to the manifest.
    EXPECT_TRUE(complete(recordOf({stepOf(copy), stepOf(writing(to / "sub" / "f", "changed"))})));

    fs::remove(to / "sub" / "f");
    fs::create_directory(to / "sub" / "f");
    EXPECT_EQ(failure(record), JournalError::conflict(to / "sub" / "f"));
    fs::remove(to / "sub" / "f");
    EXPECT_EQ(failure(record), JournalError::io(to / "sub" / "f", ENOENT));
    fs::create_symlink(dir, to / "sub" / "f");
    EXPECT_EQ(failure(record), JournalError::unsafePath(to / "sub" / "f"));
    fs::remove(to / "sub" / "f");
    velto::test::writeFile(to / "sub" / "f", "content");
    ASSERT_EQ(::chmod((to / "sub" / "f").c_str(), 0644), 0);
    fs::remove_all(to / "sub");
    velto::test::writeFile(to / "sub", "");
    EXPECT_FALSE(complete(record));  // a file where the manifest has a folder
}

TEST_F(OutcomeCheckTest, APathOutsideWhatTheRecordMayTouchIsRefused) {
    velto::test::writeFile(dir / "elsewhere", "x");
    EXPECT_EQ(failure(recordOf({stepOf(writing(dir / "elsewhere", "x"))})),
              JournalError::unsafePath(dir / "elsewhere"));
    ChangeRecord record = recordOf({stepOf(writing(dir / "elsewhere", "x"))});
    record.accessRoots = std::vector<std::string>{dir.native()};
    EXPECT_TRUE(complete(record));
}

}  // namespace
}  // namespace velto::core
