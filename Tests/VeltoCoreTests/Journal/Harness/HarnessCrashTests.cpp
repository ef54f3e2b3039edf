// The crash harness of the change journal: random changes cut short at every hook point by a
// simulated process exit (JournalAbort), by a simulated power loss (everything not synced is
// thrown away) and by SIGKILL at random moments, each in a child process that syncs for real;
// a fresh process then recovers, and the journal and the library are checked.
//
// More seeds by hand: VELTO_HARNESS_SEEDS="1-200" (or "7,19,23") adds them to the fixed ones.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessDriver.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessScenario.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"

namespace velto::core::harness {
namespace {

using Point = JournalTestHooks::Point;
using Status = ChangeStep::Status;

// Together they make every kind of operation in records of four: transfers of files and of a
// folder (17), write, move, copy and trash (11), overwrite, rename and copies with a blob (62),
// trash, rename, transfer and a new folder (25), copy and moves of a copy's content (7).
const std::vector<std::uint64_t> kFixedSeeds = {17, 11, 62, 25, 7};
// SIGKILLs per seed.
constexpr int kKills = 3;

std::vector<std::uint64_t> harnessSeeds() {
    std::vector<std::uint64_t> seeds = kFixedSeeds;
    if (const auto more = environmentValue("VELTO_HARNESS_SEEDS")) {
        std::string list = *more;
        std::replace(list.begin(), list.end(), ',', ' ');
        std::istringstream words(list);
        for (std::string word; words >> word;) {
            const auto dash = word.find('-');
            const std::uint64_t first = std::stoull(word.substr(0, dash));
            const std::uint64_t last =
                dash == std::string::npos ? first : std::stoull(word.substr(dash + 1));
            for (std::uint64_t seed = first; seed <= last; ++seed)
                seeds.push_back(seed);
        }
    }
    return seeds;
}

std::string pointName(const Point& point) {
    switch (point.kind()) {
        case Point::Kind::copied:
            return "copied(" + point.path() + ")";
        case Point::Kind::removed:
            return "removed(" + point.path() + ")";
        case Point::Kind::started:
            return "started(" + std::to_string(point.stepIndex()) + ")";
        case Point::Kind::mutation:
            return "mutation(" + std::to_string(point.stepIndex()) + ")";
        case Point::Kind::done:
            return "done(" + std::to_string(point.stepIndex()) + ")";
        case Point::Kind::intent:
            return "intent";
        case Point::Kind::completed:
            return "completed";
    }
    return "?";
}

HarnessPlaces placesFromEnvironment() {
    HarnessPlaces places{environmentValue("VELTO_HARNESS_BASE").value_or(""), std::nullopt};
    const std::string other = environmentValue("VELTO_HARNESS_OTHER").value_or("");
    if (!other.empty()) places.other = other;
    return places;
}

std::vector<std::string> listOf(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream words(text);
    for (std::string word; std::getline(words, word, ',');) {
        if (!word.empty()) result.push_back(word);
    }
    return result;
}

std::string readLog(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 6000;
    return text.size() > kTail ? "..." + text.substr(text.size() - kTail) : text;
}

// The scenario of a seed run once without interruption: the library before the change, after
// each of its steps and at its end, and every hook point it passed.
struct Reference {
    Reference(std::uint64_t seed, const HarnessPlaces& places)
        : scenario(seed, places.other.has_value()) {
        HarnessWorld world(places, "reference");
        scenario.setUp(world);
        auto journal = world.make();
        HarnessChange change = scenario.compose(world);
        steps = static_cast<std::int64_t>(change.record.steps.size());
        states.assign(change.record.steps.size() + 1, {});
        states[0] = snapshotOf(world);
        journal->testHooks()->setHandler([&](const Point& point) {
            points.push_back(pointName(point));
            if (point.kind() == Point::Kind::done)
                states[static_cast<std::size_t>(point.stepIndex()) + 1] = snapshotOf(world);
        });
        harnessDriver().run(*journal, std::move(change));
        journal.reset();
        final = snapshotOf(world);
    }

    HarnessScenario scenario;
    std::int64_t steps = 0;
    std::vector<HarnessSnapshot> states;
    HarnessSnapshot final;
    std::vector<std::string> points;
};

fs::path recordFile(const HarnessWorld& world, std::string_view folder, const base::Uuid& id) {
    return world.journalFolder() / fs::path(folder) / LegacyRecordCodec::fileName(id);
}

bool present(const fs::path& path) {
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

std::vector<fs::path> recordFiles(const fs::path& folder) {
    std::vector<fs::path> result;
    if (!fs::is_directory(folder)) return result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") result.push_back(entry.path());
    }
    return result;
}

// Write-ahead before recovery: at most the one record, with at most the step at its cursor
// running. Answers whether the record is on disk at all.
bool checkBeforeRecovery(const HarnessWorld& world, const base::Uuid& id,
                         const std::string& context) {
    SCOPED_TRACE(context);
    const auto active = recordFiles(world.journalFolder() / "active");
    EXPECT_LE(active.size(), 1u);
    for (const fs::path& file : active) {
        EXPECT_EQ(file.filename(), LegacyRecordCodec::fileName(id));
        const ChangeRecord record = LegacyRecordCodec::read(file, *velto::test::realFileSystem());
        std::vector<std::int64_t> running;
        for (const ChangeStep& step : record.steps) {
            if (step.status == Status::running) running.push_back(step.index);
        }
        EXPECT_LE(running.size(), 1u) << "steps running on disk";
        if (!running.empty()) {
            EXPECT_EQ(running.front(), record.cursor);
        }
    }
    return !active.empty() || present(recordFile(world, "history", id));
}

// The entries whose state is neither the one before the step nor the one after it.
std::string outsideStep(const HarnessSnapshot& actual, const HarnessSnapshot& before,
                        const HarnessSnapshot& after) {
    std::vector<std::string> keys;
    for (const auto* snapshot : {&actual, &before, &after}) {
        for (const auto& [key, value] : *snapshot)
            keys.push_back(key);
    }
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const auto at = [](const HarnessSnapshot& snapshot, const std::string& key) {
        const auto found = snapshot.find(key);
        return found == snapshot.end() ? std::string("nothing") : found->second;
    };
    std::ostringstream out;
    for (const std::string& key : keys) {
        const std::string now = at(actual, key);
        if (now != at(before, key) && now != at(after, key)) {
            out << "\n  " << key << ": " << now << " (before: " << at(before, key)
                << ", after: " << at(after, key) << ")";
        }
    }
    return out.str();
}

// What must hold of a world once a fresh process recovered it, and after one more change.
void checkRecovered(const Reference& reference, HarnessWorld& world, bool recordWritten,
                    const std::string& context) {
    SCOPED_TRACE(context);
    const base::Uuid& id = reference.scenario.recordID();
    EXPECT_TRUE(world.lockFree()) << "the writer lock is still held after recovery";
    EXPECT_TRUE(recordFiles(world.journalFolder() / "active").empty()) << "a record left active";

    const fs::path history = recordFile(world, "history", id);
    const fs::path attention = recordFile(world, "attention", id);
    const HarnessSnapshot now = snapshotOf(world);
    if (!recordWritten) {
        EXPECT_FALSE(present(history) || present(attention));
        EXPECT_EQ(now, reference.states[0]) << differences(reference.states[0], now);
    } else {
        EXPECT_NE(present(history), present(attention))
            << "the record lies in "
            << (present(history) ? "both history and attention" : "neither history nor attention");
        const fs::path file = present(history) ? history : attention;
        if (present(file)) {
            const ChangeRecord record =
                LegacyRecordCodec::read(file, *velto::test::realFileSystem());
            if (record.status == ChangeRecord::Status::completed) {
                EXPECT_EQ(record.cursor, reference.steps);
                for (const ChangeStep& step : record.steps)
                    EXPECT_EQ(step.status, Status::done) << "step " << step.index;
                EXPECT_EQ(now, reference.final) << differences(reference.final, now);
            } else {
                const auto cursor = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(record.cursor, 0, reference.steps));
                const auto next = std::min(cursor + 1, reference.states.size() - 1);
                const std::string outside =
                    outsideStep(now, reference.states[cursor], reference.states[next]);
                EXPECT_TRUE(outside.empty())
                    << "record " << ChangeRecord::rawValue(record.status) << " at step " << cursor
                    << ", entries outside that step's before and after:" << outside;
            }
        }
    }

    // One more change: whatever the interrupted one left behind must be gone after it.
    {
        auto journal = world.make();
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = world.library.native() + "/";
        JournalPlan plan(
            std::move(record),
            StoreFiles::open(world.layout, storage::StorageEnvironment::system(world.disk)));
        plan.write(world.library / "after-recovery.md", std::vector<std::uint8_t>{'o', 'k'});
        ChangeRecord next = std::move(plan).takeRecord();
        const base::Uuid nextID = next.id;
        try {
            harnessDriver().run(*journal, std::move(next));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the next change failed: " << error.what();
        }
        journal.reset();
        EXPECT_TRUE(present(recordFile(world, "history", nextID)));
        EXPECT_TRUE(world.lockFree());
    }
    const std::vector<std::string> leftovers =
        leftoversOf(world, id, harnessDriver().clearsRecordLeftovers);
    EXPECT_TRUE(leftovers.empty()) << "left behind: " << ::testing::PrintToString(leftovers);
}

// Runs one child role to its end; its log is shown when it fails.
void runChild(const HarnessPlaces& places, const std::string& role, std::uint64_t seed,
              const std::vector<std::string>& more, const std::string& logName) {
    std::vector<std::string> settings = {
        "VELTO_HARNESS_ROLE=" + role,
        "VELTO_HARNESS_SEED=" + std::to_string(seed),
        "VELTO_HARNESS_BASE=" + places.base.native(),
        "VELTO_HARNESS_OTHER=" + (places.other ? places.other->native() : std::string()),
    };
    settings.insert(settings.end(), more.begin(), more.end());
    const fs::path log = places.base / (logName + ".log");
    HarnessChildProcess child = spawnHarnessChild(log, settings, false);
    const int status = waitHarnessChild(child);
    EXPECT_EQ(status, 0) << role << " child of seed " << seed << ":\n" << readLog(log);
}

std::string joined(const std::vector<std::string>& names) {
    std::string result;
    for (const std::string& name : names)
        result += (result.empty() ? "" : ",") + name;
    return result;
}

class HarnessCrashTest : public ::testing::TestWithParam<std::uint64_t> {
protected:
    // Each world cut short at one point, recovered by one fresh process, then checked.
    void cutAtEveryPoint(const std::string& role, const std::string& prefix) {
        const Reference reference(GetParam(), scratch.places());
        SCOPED_TRACE(reference.scenario.describe());
        const int points = static_cast<int>(reference.points.size());
        ASSERT_GT(points, 0);
        std::vector<std::string> worlds;
        std::vector<std::string> numbers;
        for (int n = 1; n <= points; ++n) {
            const std::string name = prefix + std::to_string(n);
            reference.scenario.setUp(HarnessWorld(scratch.places(), name));
            worlds.push_back(name);
            numbers.push_back(std::to_string(n));
        }
        runChild(scratch.places(), role, GetParam(), {"VELTO_HARNESS_POINTS=" + joined(numbers)},
                 role);
        recoverAndCheck(reference, worlds, [&](int index) {
            return role + " at point " + std::to_string(index + 1) + " of " +
                   std::to_string(points) + ", " +
                   reference.points[static_cast<std::size_t>(index)];
        });
    }

    template <class Describe>
    void recoverAndCheck(const Reference& reference, const std::vector<std::string>& worlds,
                         Describe&& describe) {
        std::vector<bool> written;
        for (std::size_t i = 0; i < worlds.size(); ++i) {
            HarnessWorld world(scratch.places(), worlds[i]);
            written.push_back(checkBeforeRecovery(world, reference.scenario.recordID(),
                                                  describe(static_cast<int>(i))));
            // Every cut comes after the record was saved.
            EXPECT_TRUE(written.back()) << describe(static_cast<int>(i)) << ": no record on disk";
        }
        runChild(scratch.places(), "recover", GetParam(),
                 {"VELTO_HARNESS_WORLDS=" + joined(worlds)}, "recover-" + worlds.front());
        for (std::size_t i = 0; i < worlds.size(); ++i) {
            HarnessWorld world(scratch.places(), worlds[i]);
            checkRecovered(reference, world, written[i], describe(static_cast<int>(i)));
        }
    }

    HarnessScratch scratch;
};

TEST_P(HarnessCrashTest, AbortAtEveryHookPoint) {
    cutAtEveryPoint("abort", "a");
}

TEST_P(HarnessCrashTest, PowerLossAtEveryHookPoint) {
    cutAtEveryPoint("crash", "c");
}

TEST_P(HarnessCrashTest, SigkillAtRandomMoments) {
    const Reference reference(GetParam(), scratch.places());
    SCOPED_TRACE(reference.scenario.describe());
    const int points = static_cast<int>(reference.points.size());
    ASSERT_GT(points, 0);
    std::mt19937_64 random(GetParam() * 7919);
    std::vector<std::string> worlds;
    std::vector<std::string> moments;
    for (int k = 1; k <= kKills; ++k) {
        const std::string name = "k" + std::to_string(k);
        reference.scenario.setUp(HarnessWorld(scratch.places(), name));
        const int after = 1 + static_cast<int>(random() % static_cast<std::uint64_t>(points));
        const auto delay = std::chrono::microseconds(random() % 4000);
        const fs::path log = scratch.places().base / (name + ".log");
        HarnessChildProcess child = spawnHarnessChild(
            log,
            {"VELTO_HARNESS_ROLE=kill", "VELTO_HARNESS_SEED=" + std::to_string(GetParam()),
             "VELTO_HARNESS_BASE=" + scratch.places().base.native(),
             "VELTO_HARNESS_OTHER=" +
                 (scratch.places().other ? scratch.places().other->native() : std::string()),
             "VELTO_HARNESS_WORLDS=" + name, "VELTO_HARNESS_POINTS=" + std::to_string(after)},
            true);
        if (awaitReadiness(child)) {
            std::this_thread::sleep_for(delay);
            ::kill(child.pid, SIGKILL);
        }
        const int status = waitHarnessChild(child);
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL)
            << "kill child " << name << " ended with " << status << ":\n"
            << readLog(log);
        worlds.push_back(name);
        moments.push_back(std::to_string(delay.count()) + " µs after point " +
                          std::to_string(after) + " (" +
                          reference.points[static_cast<std::size_t>(after - 1)] + ")" +
                          (status == 0 ? ", the change had finished" : ""));
    }
    recoverAndCheck(reference, worlds, [&](int index) {
        return "SIGKILL " + moments[static_cast<std::size_t>(index)];
    });
}

INSTANTIATE_TEST_SUITE_P(Harness, HarnessCrashTest, ::testing::ValuesIn(harnessSeeds()));

// --- The roles of the child processes ------------------------------------------------------

// Runs the scenario on each world, cut short at the point of the world's number: a simulated
// process exit (`crash` false) or a simulated power loss, after which the disk takes no more
// writes, as a machine that lost power would not.
void cutShort(const HarnessScenario& scenario, const HarnessPlaces& places,
              const std::vector<std::string>& numbers, const std::string& prefix, bool crash) {
    for (const std::string& number : numbers) {
        SCOPED_TRACE(prefix + number);
        HarnessWorld world(places, prefix + number);
        auto journal = world.make();
        const int point = std::stoi(number);
        int seen = 0;
        bool cut = false;
        journal->testHooks()->setHandler([&](const Point&) {
            if (++seen != point) return;
            if (crash) {
                try {
                    world.disk->simulateCrash();
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "the power loss could not be simulated: " << error.what();
                }
                world.disk->setHook([](const velto::test::FsCallInfo& info) -> long {
                    return info.call == velto::test::FsCall::close ? 0 : -EIO;
                });
            }
            cut = true;
            throw JournalAbort();
        });
        try {
            harnessDriver().run(*journal, scenario.compose(world));
            ADD_FAILURE() << "the change ended before point " << point;
        } catch (const JournalAbort&) {
            EXPECT_TRUE(cut);
            if (!crash) {
                EXPECT_TRUE(world.lockFree()) << "the aborted journal still holds its lock";
            }
        } catch (const std::exception& error) {
            // After a power loss the process may meet anything on its way out; it is gone.
            if (!(crash && cut)) ADD_FAILURE() << error.what();
        }
    }
}

TEST(HarnessChild, DISABLED_Role) {
    const auto role = environmentValue("VELTO_HARNESS_ROLE");
    if (!role) GTEST_SKIP() << "run by the harness in a child process";
    const HarnessPlaces places = placesFromEnvironment();
    const HarnessScenario scenario(
        std::stoull(environmentValue("VELTO_HARNESS_SEED").value_or("0")),
        places.other.has_value());
    const auto points = listOf(environmentValue("VELTO_HARNESS_POINTS").value_or(""));
    const auto worlds = listOf(environmentValue("VELTO_HARNESS_WORLDS").value_or(""));
    if (*role == "abort" || *role == "crash") {
        cutShort(scenario, places, points, *role == "abort" ? "a" : "c", *role == "crash");
    } else if (*role == "kill") {
        HarnessWorld world(places, worlds.at(0));
        auto journal = world.make();
        const int after = std::stoi(points.at(0));
        int seen = 0;
        journal->testHooks()->setHandler([&](const Point&) {
            if (++seen == after) signalReadiness();
        });
        harnessDriver().run(*journal, scenario.compose(world));
    } else if (*role == "recover") {
        for (const std::string& name : worlds) {
            HarnessWorld world(places, name);
            auto journal = world.make();
            try {
                harnessDriver().recover(*journal);
            } catch (const std::exception& error) {
                ADD_FAILURE() << name << ": recovery failed: " << error.what();
            }
        }
    } else {
        FAIL() << "unknown role " << *role;
    }
}

}  // namespace
}  // namespace velto::core::harness
