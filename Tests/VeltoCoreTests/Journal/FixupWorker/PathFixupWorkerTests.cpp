#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCoreTests/Journal/FixupWorker/FixupWorkerFixture.hpp"

namespace velto::core::fixupworker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::test::writeFile;
using Candidate = PathFixupTicket::Candidate;
using Status = PathFixupTicket::Candidate::Status;

class PathFixupWorkerTest : public ::testing::Test, protected test::FixupWorkerFixture {};

TEST_F(PathFixupWorkerTest, AFileChangedAMomentAgoIsPutOffAndCounted) {
    const fs::path file = library / "notes.md";
    writeFile(file, "see /old/place\n");
    touch(file, -1);
    const fs::path url = writeTicket({file});

    const PathFixupSummary summary = worker->pass();
    EXPECT_EQ(summary.tickets, 1);
    EXPECT_EQ(summary.pendingFiles, 1);
    const PathFixupTicket ticket = readTicket(url);
    EXPECT_EQ(ticket.status, PathFixupTicket::pending);
    EXPECT_EQ(ticket.candidates->at(0).status, Status::pending);
    EXPECT_EQ(ticket.candidates->at(0).attempts, 1);
    EXPECT_FALSE(ticket.finishedAt);
}

TEST_F(PathFixupWorkerTest, AModificationTimeAheadOfTheClockIsNoReasonToWait) {
    const fs::path file = library / "notes.md";
    writeFile(file, "see /old/place\n");
    touch(file, 3600);
    const fs::path url = writeTicket({file});

    worker->pass();
    const Candidate visited = candidate(url);
    EXPECT_NE(visited.status, Status::pending);
    EXPECT_EQ(visited.attempts, 0);
}

TEST_F(PathFixupWorkerTest, AFileThatNeverCalmsDownIsGivenUpAfterTheDeferralLimit) {
    const fs::path file = library / "log.md";
    writeFile(file, "see /old/place\n");
    touch(file, 0);
    const fs::path url = writeTicket({file}, [](PathFixupTicket& ticket) {
        ticket.candidates->at(0).attempts = PathFixupWorker::kDeferralLimit - 2;
    });

    worker->pass();
    EXPECT_EQ(candidate(url).status, Status::pending);
    EXPECT_EQ(candidate(url).attempts, PathFixupWorker::kDeferralLimit - 1);

    touch(file, 0);
    const PathFixupSummary summary = worker->pass();
    const Candidate given = candidate(url);
    EXPECT_EQ(given.status, Status::skipped);
    EXPECT_EQ(given.attempts, PathFixupWorker::kDeferralLimit);
    EXPECT_EQ(given.failure, PathFixupWorker::kDeferralLimitReason);
    EXPECT_EQ(summary.pendingFiles, 0);
}

TEST_F(PathFixupWorkerTest, WhatIsNoRegularFileOfAtMostFourMebibytesIsSkipped) {
    const fs::path large = library / "large.md";
    writeFile(large, std::string(PathFixupWorker::kMaximumBytes + 1, 'x'));
    const fs::path folder = library / "folder.md";
    fs::create_directories(folder);
    const fs::path target = library / "target.md";
    writeFile(target, "/old/place\n");
    const fs::path link = library / "link.md";
    fs::create_symlink(target, link);
    const fs::path missing = library / "missing.md";
    for (const fs::path& file : {large, target})
        touch(file, -10);

    const fs::path url = writeTicket({large, folder, link, missing});
    worker->pass();
    const PathFixupTicket ticket = readTicket(url);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ticket.candidates->at(i).path);
        EXPECT_EQ(ticket.candidates->at(i).status, Status::skipped);
        EXPECT_EQ(ticket.candidates->at(i).attempts, 0);
    }
    EXPECT_EQ(ticket.status, PathFixupTicket::done);
    EXPECT_TRUE(ticket.finishedAt);
}

TEST_F(PathFixupWorkerTest, ADamagedTicketIsSetAsideAndTheOthersGoOn) {
    const fs::path good = writeTicket({library / "gone.md"});
    fs::create_directories(fixups());
    writeFile(fixups() / "AAAAAAAA-0000-4000-8000-000000000000.json", "{ not json");

    const PathFixupSummary summary = worker->pass();
    EXPECT_EQ(summary.tickets, 1);
    EXPECT_EQ(candidate(good).status, Status::skipped);
    EXPECT_TRUE(fs::exists(fixups() / "AAAAAAAA-0000-4000-8000-000000000000.json.corrupt"));
    EXPECT_FALSE(fs::exists(fixups() / "AAAAAAAA-0000-4000-8000-000000000000.json"));
    // The next pass is not troubled by it any more.
    EXPECT_EQ(worker->pass().tickets, 1);
}

TEST_F(PathFixupWorkerTest, AVerifiedTicketThatIsDoneIsOnlyCounted) {
    const fs::path file = library / "notes.md";
    writeFile(file, "text\n");
    touch(file, -1);
    const fs::path verified = writeTicket({file}, [&](PathFixupTicket& ticket) {
        ticket.status = std::string(PathFixupTicket::done);
        ticket.verifiedAt = PathFixupTicket::timeText(journal->now());
        ticket.candidates->at(0).unresolved = std::vector<std::string>{"a", "b"};
    });
    const std::string before = velto::test::readFile(verified);

    const PathFixupSummary summary = worker->pass();
    EXPECT_EQ(velto::test::readFile(verified), before);
    EXPECT_EQ(summary.tickets, 1);
    EXPECT_EQ(summary.pendingFiles, 1);
    EXPECT_EQ(summary.unresolvedHits, 2);
    EXPECT_EQ(worker->summary(), summary);
}

TEST_F(PathFixupWorkerTest, ADoneTicketWithoutVerificationIsProcessedAgain) {
    const fs::path file = library / "notes.md";
    writeFile(file, "text\n");
    touch(file, -1);
    const fs::path url = writeTicket({file}, [&](PathFixupTicket& ticket) {
        ticket.status = std::string(PathFixupTicket::done);
    });
    worker->pass();
    // Its pending file was visited (and put off), so the ticket settled back to pending.
    EXPECT_EQ(candidate(url).attempts, 1);
    EXPECT_EQ(readTicket(url).status, PathFixupTicket::pending);
}

TEST_F(PathFixupWorkerTest, WithoutTicketsOrFoldersAPassCountsNothing) {
    EXPECT_EQ(worker->pass(), PathFixupSummary());
    fs::create_directories(journal->location());
    EXPECT_EQ(worker->pass(), PathFixupSummary());
    fs::remove_all(library);
    EXPECT_EQ(worker->pass(), PathFixupSummary());
    EXPECT_EQ(worker->summary(), PathFixupSummary());
}

TEST_F(PathFixupWorkerTest, APassRunsAsTheGateEntryPassAndIsRefusedAfterAnAccessFailure) {
    journal->gate()->denyAccess(
        LibraryAccessFailure(library.string(), LibraryAccessFailure::Cause::permissions()));
    EXPECT_ANY_THROW(worker->pass());
    EXPECT_EQ(worker->passCount(), 0);
}

TEST_F(PathFixupWorkerTest, ARetiredJournalGetsNoBackgroundPass) {
    {
        auto held = journal->enter();
        journal->retire(held);
    }
    EXPECT_FALSE(worker->passInBackground());
    EXPECT_EQ(worker->passCount(), 0);
}

TEST(ChangeJournalAIRunTest, ALiveRunHoldsForHalfAnHourFromItsStart) {
    test::FixupWorkerFixture fixture;
    ChangeJournal& journal = *fixture.journal;
    auto held = journal.enter();
    EXPECT_FALSE(journal.aiRunActive(held));

    const base::Uuid fresh = base::Uuid::random();
    journal.registerAIRun(held, fresh, journal.now() - std::chrono::seconds(1799));
    EXPECT_TRUE(journal.aiRunActive(held));
    journal.unregisterAIRun(held, fresh);
    EXPECT_FALSE(journal.aiRunActive(held));

    // A run that never ended holds nothing back once it is that old.
    journal.registerAIRun(held, base::Uuid::random(), journal.now() - std::chrono::seconds(1800));
    EXPECT_FALSE(journal.aiRunActive(held));
}

}  // namespace
}  // namespace velto::core::fixupworker
