#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;
using Precondition = ChangeRecord::Precondition;
using test::operation;
using test::recordOf;
using test::stepOf;
using test::writing;

Precondition factOf(const fs::path& path, std::optional<std::string_view> content) {
    Precondition fact;
    fact.filePath = path.native();
    if (content) fact.sha256 = storage::ContentHash::sha256(*content);
    return fact;
}

class ProjectedPreconditionTest : public ::testing::Test, protected test::JournalFixture {
protected:
    fs::path lib() const { return journal->paths().root.url(); }

    ChangeRecord agentRecord(std::vector<ChangeStep> steps, std::vector<Precondition> facts) {
        ChangeRecord record = recordOf(std::move(steps));
        record.initiator = ChangeInitiator::ai;
        record.preconditions = std::move(facts);
        return record;
    }

    bool match(const ChangeRecord& record) {
        auto held = journal->enter();
        return journal->projectedPreconditionsMatch(held, record, journal->runner(record));
    }
};

TEST_F(ProjectedPreconditionTest, OnlyAnAgentsChangeIsHeldToItsFacts) {
    ChangeRecord record = agentRecord({}, {factOf(lib() / "f", "x")});
    EXPECT_FALSE(match(record));
    for (const ChangeInitiator initiator :
         {ChangeInitiator::user, ChangeInitiator::system, ChangeInitiator::external}) {
        record.initiator = initiator;
        EXPECT_TRUE(match(record));
    }
}

TEST_F(ProjectedPreconditionTest, FactsWithoutIdentityAreAFilesDigestOrNothingThere) {
    velto::test::writeFile(lib() / "f", "x");
    EXPECT_TRUE(match(agentRecord({}, {factOf(lib() / "f", "x"), factOf(lib() / "none", {})})));
    EXPECT_FALSE(match(agentRecord({}, {factOf(lib() / "f", "y")})));
    EXPECT_FALSE(match(agentRecord({}, {factOf(lib() / "f", {})})));
    EXPECT_FALSE(match(agentRecord({}, {factOf(lib() / "none", "x")})));
    fs::create_directories(lib() / "d");
    EXPECT_FALSE(match(agentRecord({}, {factOf(lib() / "d", "x")})));
}

TEST_F(ProjectedPreconditionTest, HostileItemsInPlaceOfAFactNeverMatch) {
    velto::test::writeFile(dir / "elsewhere" / "f", "x");
    // A link at the item, a link on the way, a FIFO (never waited on), and two spellings of
    // one name that nothing could tell apart.
    fs::create_symlink(dir / "elsewhere" / "f", lib() / "link");
    fs::create_symlink(dir / "elsewhere", lib() / "folder");
    ASSERT_EQ(::mkfifo((lib() / "fifo").c_str(), 0644), 0);
    // "éü" composed and decomposed, asked for with only its first letter composed.
    velto::test::writeFile(lib() / "\xc3\xa9\xc3\xbc", "x");
    velto::test::writeFile(lib() / "e\xcc\x81u\xcc\x88", "x");
    for (const fs::path& path :
         {lib() / "link", lib() / "folder" / "f", lib() / "fifo", lib() / "\xc3\xa9u\xcc\x88"}) {
        SCOPED_TRACE(path.native());
        EXPECT_FALSE(match(agentRecord({}, {factOf(path, "x")})));
        Precondition identified = factOf(path, {});
        identified.identity = JournalIdentity{.sha256 = storage::ContentHash::sha256("x")};
        EXPECT_FALSE(match(agentRecord({}, {identified})));
    }
    // Outside what the record may touch.
    EXPECT_FALSE(match(agentRecord({}, {factOf(dir / "elsewhere" / "f", "x")})));

    // One spelling alone is found under the other.
    fs::remove(lib() / "\xc3\xa9\xc3\xbc");
    EXPECT_TRUE(match(agentRecord({}, {factOf(lib() / "\xc3\xa9u\xcc\x88", "x")})));
}

TEST_F(ProjectedPreconditionTest, FactsWithIdentityAreMatchedByItAlone) {
    velto::test::writeFile(lib() / "f", "x");
    // The digest beside an identity is not what is tested.
    Precondition fact = factOf(lib() / "f", "something else");
    fact.identity = JournalIdentity::read(lib() / "f", *disk);
    EXPECT_TRUE(match(agentRecord({}, {fact})));

    // Another file with the same content put in its place is another item.
    velto::test::writeFile(lib() / "other", "x");
    fs::rename(lib() / "other", lib() / "f");
    EXPECT_FALSE(match(agentRecord({}, {fact})));
}

TEST_F(ProjectedPreconditionTest, DoneStepsCarryTheFactsForward) {
    // Moved: the fact follows its folder; written: it takes the new digest; trashed: it is
    // no longer asked for.
    velto::test::writeFile(lib() / "to" / "f", "x");
    velto::test::writeFile(lib() / "w", "new");
    const std::vector<ChangeStep> steps = {
        stepOf(operation(Kind::move, lib() / "from", lib() / "to")),
        stepOf(writing(lib() / "w", "new")),
        stepOf(operation(Kind::trash, lib() / "gone")),
        stepOf(operation(Kind::move, lib() / "x", lib() / "y"), Status::pending),
    };
    const std::vector<Precondition> facts = {
        factOf(lib() / "from" / "f", "x"), factOf(lib() / "w", "old"),
        factOf(lib() / "gone" / "deep" / "g", "x"), factOf(lib() / "x", {})};
    EXPECT_TRUE(match(agentRecord(steps, facts)));

    // A removal by a write leaves nothing to find there.
    std::vector<ChangeStep> removing = steps;
    removing[1] = stepOf(operation(Kind::write, lib() / "w"));
    EXPECT_FALSE(match(agentRecord(removing, facts)));
    fs::remove(lib() / "w");
    EXPECT_TRUE(match(agentRecord(removing, facts)));

    // Not done, the steps carry nothing.
    std::vector<ChangeStep> planned = steps;
    for (ChangeStep& step : planned)
        step.status = Status::pending;
    EXPECT_FALSE(match(agentRecord(planned, facts)));
}

TEST_F(ProjectedPreconditionTest, ARunningStepCountsOnlyWhenTheDiskShowsItApplied) {
    velto::test::writeFile(lib() / "w", "new");
    const std::vector<Precondition> facts = {factOf(lib() / "w", "old")};
    EXPECT_TRUE(match(agentRecord({stepOf(writing(lib() / "w", "new"), Status::running)}, facts)));

    velto::test::writeFile(lib() / "w", "old");
    EXPECT_TRUE(match(agentRecord({stepOf(writing(lib() / "w", "new"), Status::running)}, facts)));

    // An inspection that fails (here: a record naming a place outside the library) answers no.
    EXPECT_FALSE(
        match(agentRecord({stepOf(writing(dir / "outside", "new"), Status::running)}, facts)));
}

TEST_F(ProjectedPreconditionTest, AHarnessStopIsNotTakenForAMismatch) {
    velto::test::writeFile(lib() / "f", "x");
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [](const fs::path&) { throw JournalAbort(); });
    JournalTestHooks::reading().withValue(hook, [&] {
        EXPECT_THROW(match(agentRecord({}, {factOf(lib() / "f", "x")})), JournalAbort);
    });
}

}  // namespace
}  // namespace velto::core
