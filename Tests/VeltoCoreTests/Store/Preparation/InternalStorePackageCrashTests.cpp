// The package migration killed with SIGKILL part-way, in a child process that syncs for real,
// then prepared afresh: the journal's recovery settles the change, nothing is planned twice,
// and the marker comes only from a change that ran to its end.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"
#include "VeltoCoreTests/Store/Preparation/PreparationFixture.hpp"

namespace velto::core::test {
namespace {

using Point = JournalTestHooks::Point;
using velto::test::readFile;
using velto::test::writeFile;

constexpr const char* kChildFilter = "--gtest_filter=InternalStorePackageCrashChild.DISABLED_Role";

// Where the child stops: the first move recorded done, every move recorded done and the
// marker not yet written, or the marker written but not yet recorded.
const std::vector<std::string> kStops = {"firstMove", "beforeMarker", "markerWritten"};

std::optional<Point> stopPoint(const std::string& stop, const ChangePlan& plan) {
    const auto last = static_cast<std::int64_t>(plan.steps.size()) - 1;
    if (stop == "beforeMarker") return Point::done(last - 1);
    if (stop == "markerWritten") return Point::mutation(last);
    for (std::size_t index = 0; index < plan.steps.size(); ++index) {
        if (plan.steps[index].kind == PlanStep::Kind::move)
            return Point::done(static_cast<std::int64_t>(index));
    }
    return std::nullopt;
}

// The child: prepares the package of the support folder it is given and, at the hook point
// named, tells the parent and waits to be killed.
TEST(InternalStorePackageCrashChild, DISABLED_Role) {
    const auto support = harness::environmentValue("VELTO_PREPARE_SUPPORT");
    const auto stop = harness::environmentValue("VELTO_PREPARE_STOP");
    ASSERT_TRUE(support && stop);
    const storage::StorageEnvironment environment =
        LegacyStorageEnvironment::with(velto::test::realFileSystem());
    InternalStorePackage package(
        *support, 1,
        [&](const PackageMigrationWriterRequest& request) {
            auto writer = std::make_shared<CountingWriter>(request, environment);
            writer->beforeExecute = [&,
                                     journal = writer->inner->journal()](const ChangePlan& plan) {
                const std::optional<Point> target = stopPoint(*stop, plan);
                journal->testHooks()->setHandler([target](const Point& point) {
                    if (point != target) return;
                    harness::signalReadiness();
                    for (;;)
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                });
            };
            return writer;
        },
        nullptr, environment);
    package.prepare({});
    FAIL() << "the preparation ran past the point it was to be killed at";
}

class InternalStorePackageCrashTest : public ::testing::TestWithParam<std::string>,
                                      protected PreparationFixture {};

TEST_P(InternalStorePackageCrashTest, ASIGKILLPartWayIsSettledByTheNextStart) {
    const std::string old = support.native();
    const std::string bubbleLog = "bubbles/" + std::string(kBubble) + "/history/A.jsonl";
    writeFile(support / bubbleLog, "{\"path\":\"" + old + "/inbox/c\"}\n");
    writeFile(support / "libraries/k/journal/.lock", "");
    writeFile(support / "libraries/k/library.json", "{\"a\":\"" + old + "/bubbles\"}");
    writeFile(support / "inbox/c/notes.json", "{}");
    writeFile(support / "settings.json", "{\"folder\":\"" + old + "/inbox/c\"}");

    const fs::path log = dir.path() / "child.log";
    harness::HarnessChildProcess child = harness::spawnHarnessChild(
        log, {"VELTO_PREPARE_SUPPORT=" + old, "VELTO_PREPARE_STOP=" + GetParam()}, true,
        kChildFilter);
    const bool reached = harness::awaitReadiness(child);
    ::kill(child.pid, SIGKILL);
    const int status = harness::waitHarnessChild(child);
    ASSERT_TRUE(reached) << readFile(log);
    ASSERT_EQ(status, 128 + SIGKILL);

    // Cut short: the change is still active and the package has no marker record of it.
    const std::vector<ChangeRecord> active = records("active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(records("history").empty());
    if (GetParam() != "markerWritten") {
        EXPECT_FALSE(fs::exists(package / ".migration-v1.json"));
    }
    EXPECT_FALSE(fs::exists(package / "format.json"));

    prepare();
    // The recovery carried the change to its end; nothing was planned again.
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0]->recovers, 1);
    EXPECT_EQ(writers[0]->executes, 0);
    const std::vector<ChangeRecord> history = records("history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, active[0].id);
    EXPECT_EQ(history[0].status, ChangeRecord::Status::completed);
    for (const ChangeStep& step : history[0].steps)
        EXPECT_EQ(step.status, ChangeStep::Status::done) << step.args.path;
    EXPECT_TRUE(records("active").empty());

    EXPECT_EQ(readFile(package / ".migration-v1.json"), "{\"version\":1}\n");
    EXPECT_EQ(readFile(package / ".integrity-v1.json"), "true");
    EXPECT_EQ(readFile(package / "format.json"), "{\"minimumWriter\":1,\"schema\":1}");
    for (std::string_view member : InternalStorePackage::members)
        EXPECT_FALSE(fs::exists(support / member)) << member;
    const std::string now = package.native();
    EXPECT_EQ(readFile(package / bubbleLog), "{\"path\":\"" + now + "/inbox/c\"}\n");
    EXPECT_EQ(readFile(package / "libraries/k/library.json"), "{\"a\":\"" + now + "/bubbles\"}");
    EXPECT_EQ(readFile(package / "inbox/c/notes.json"), "{}");
    EXPECT_EQ(readFile(support / "settings.json"), "{\"folder\":\"" + now + "/inbox/c\"}");

    // The next start finds the package ready.
    writers.clear();
    prepare();
    EXPECT_EQ(writers.at(0)->executes, 0);
    EXPECT_EQ(records("history").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, InternalStorePackageCrashTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velto::core::test
