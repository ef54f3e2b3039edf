#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCoreTests/Journal/FixupWorker/FixupWorkerFixture.hpp"

namespace velto::core::fixupworker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = PathFixupTicket::Candidate::Status;

constexpr std::string_view kBackgroundLease = "后台路径修复";

class PathFixupWorkerConcurrencyTest : public ::testing::Test, protected test::FixupWorkerFixture {
protected:
    // Waits until the loop task has ended, or has gone to sleep on the clock again.
    bool settled() {
        return eventually([&] {
            return !worker->isRunning() ||
                   (clock.pendingTimers() > 0 && !leaseLive(kBackgroundLease));
        });
    }
    bool ended() {
        return eventually([&] { return !worker->isRunning(); });
    }
    base::Uuid startAIRun() {
        const base::Uuid run = base::Uuid::random();
        auto held = journal->enter();
        journal->registerAIRun(held, run, journal->now());
        return run;
    }
    void endAIRun(const base::Uuid& run) {
        auto held = journal->enter();
        journal->unregisterAIRun(held, run);
    }
    // Seconds until the clock's next timer.
    double nextDelay() const {
        const auto next = clock.nextDeadline();
        return next ? std::chrono::duration<double>(*next - clock.now()).count() : -1;
    }
};

TEST_F(PathFixupWorkerConcurrencyTest, TwoKicksCloseTogetherRunOnePassAfterTheFirstKicksDelay) {
    worker->kick();
    clock.waitForPendingTimers(1);
    advance(100ms);
    worker->kick();
    advance(1399ms);
    EXPECT_EQ(worker->passCount(), 0);
    EXPECT_TRUE(worker->isRunning());

    advance(1ms);
    ASSERT_TRUE(ended());
    EXPECT_EQ(worker->passCount(), 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PathFixupWorkerConcurrencyTest, AKickDuringAPassRunsExactlyOneMorePassAtOnce) {
    std::optional<ChangeJournal::Held> held(journal->enter());
    worker->kick(0);
    // The pass has its lease and waits for the journal.
    ASSERT_TRUE(eventually([&] { return leaseLive(kBackgroundLease); }));
    worker->kick(100);
    worker->kick(100);
    held.reset();

    ASSERT_TRUE(ended());
    EXPECT_EQ(worker->passCount(), 2);
    // The kicks' delay was never slept.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PathFixupWorkerConcurrencyTest, StopDuringTheFirstSleepRunsNoPass) {
    worker->kick();
    clock.waitForPendingTimers(1);
    worker->stop();
    EXPECT_FALSE(worker->isRunning());
    advance(2s);
    EXPECT_EQ(worker->passCount(), 0);

    // Kicked again afterwards, it works as before.
    worker->kick(0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(worker->passCount(), 1);
}

TEST_F(PathFixupWorkerConcurrencyTest, APassThatLeavesAFilePendingComesBackAfterTheRetryDelay) {
    const fs::path file = library / "notes.md";
    velto::test::writeFile(file, "see /old/place\n");
    touch(file, -1);
    const fs::path url = writeTicket({file});

    worker->kick(0);
    ASSERT_TRUE(settled());
    EXPECT_EQ(worker->passCount(), 1);
    EXPECT_EQ(candidate(url).status, Status::pending);
    EXPECT_EQ(candidate(url).attempts, 1);
    EXPECT_DOUBLE_EQ(nextDelay(), 5.0);

    advance(4999ms);
    EXPECT_EQ(worker->passCount(), 1);
    advance(1ms);
    ASSERT_TRUE(eventually([&] { return worker->passCount() == 2; }));
    worker->stop();
}

TEST_F(PathFixupWorkerConcurrencyTest, APassThatLeavesNothingPendingSchedulesNothing) {
    const fs::path file = library / "gone.md";
    const fs::path url = writeTicket({file});
    worker->kick(0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(candidate(url).status, Status::skipped);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PathFixupWorkerConcurrencyTest, FailingPassesBackOffUpToACeilingAndASuccessResetsIt) {
    // A ticket folder that is a link fails every pass.
    fs::create_directories(journal->location());
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", fixups());

    worker->kick(0);
    std::vector<double> delays;
    for (int pass = 1; pass <= 8; ++pass) {
        ASSERT_TRUE(
            eventually([&] { return worker->passCount() == pass && clock.pendingTimers() > 0; }));
        delays.push_back(nextDelay());
        // Mended before the ninth pass, which then succeeds and leaves nothing to retry.
        if (pass == 8) fs::remove(fixups());
        clock.advanceTo(*clock.nextDeadline());
    }
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300}));
    ASSERT_TRUE(ended());
    EXPECT_EQ(worker->passCount(), 9);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_DOUBLE_EQ(worker->nextFailureDelay(), 5.0);
}

TEST_F(PathFixupWorkerConcurrencyTest, SummaryDuringAPassWaitsForItsEnd) {
    const fs::path url = writeTicket({library / "gone.md"});
    const base::Uuid run = startAIRun();
    worker->kick(0);
    // The pass waits for the run before its first file.
    clock.waitForPendingTimers(1);
    base::Task<PathFixupSummary> reader([&] { return worker->summary(); });
    EXPECT_FALSE(reader.waitFor(50ms));

    endAIRun(run);
    // The worker may be between two looks at the run: time moves until it has seen the end.
    ASSERT_TRUE(eventually([&] {
        advance(1s);
        return reader.isFinished();
    }));
    const PathFixupSummary summary = reader.get();
    EXPECT_EQ(summary.tickets, 1);
    EXPECT_EQ(summary.pendingFiles, 0);
    EXPECT_EQ(candidate(url).status, Status::skipped);
    ASSERT_TRUE(ended());
}

TEST_F(PathFixupWorkerConcurrencyTest, StopDuringAPassFinishesTheFileAndVisitsNoOther) {
    const fs::path url = writeTicket({library / "first.md", library / "second.md"});
    startAIRun();
    worker->kick(0);
    clock.waitForPendingTimers(1);
    worker->stop();

    EXPECT_FALSE(worker->isRunning());
    const PathFixupTicket ticket = readTicket(url);
    // The cancelled wait still lets the file it was for be visited.
    EXPECT_EQ(ticket.candidates->at(0).status, Status::skipped);
    EXPECT_EQ(ticket.candidates->at(1).status, Status::pending);
    EXPECT_EQ(ticket.candidates->at(1).attempts, 0);
    EXPECT_FALSE(ticket.verifiedAt);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PathFixupWorkerConcurrencyTest, AnAIRunHoldsEachFileBackUntilItEnds) {
    const fs::path url = writeTicket({library / "gone.md"});
    const base::Uuid run = startAIRun();
    worker->kick(0);
    for (int poll = 0; poll < 3; ++poll) {
        clock.waitForPendingTimers(1);
        EXPECT_EQ(candidate(url).status, Status::pending);
        advance(1s);
    }
    endAIRun(run);
    ASSERT_TRUE(eventually([&] {
        advance(1s);
        return !worker->isRunning();
    }));
    EXPECT_EQ(candidate(url).status, Status::skipped);
}

}  // namespace
}  // namespace velto::core::fixupworker
