// The identity migration stopped at each of its checkpoints, by SIGKILL in a child process
// that syncs for real and by a failing checkpoint in this one, then run again: the tree ends
// as after an uninterrupted run, and an edit done before the stop is not written again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCoreTests/Identity/IdentityMigrationFixture.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"

namespace velto::core::migrationtest {
namespace {

constexpr const char* kCrashChildFilter =
    "--gtest_filter=IdentityMigrationCrashChild.DISABLED_Role";

struct CheckpointStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The edited files, whose inodes tell whether an edit was written again.
const std::vector<std::string> kEdited = {"agents/bin/run.sh", "agents/start.sh"};

// The tree, with the plan reduced to what does not depend on the folder's path (its hashes
// cover contents that name it).
std::map<std::string, std::string> settled(const fs::path& base) {
    std::map<std::string, std::string> tree = snapshot(base);
    const auto plan = tree.find("Velto/.identity-migration.json");
    if (plan != tree.end()) {
        const IdentityMigration::Plan decoded = IdentityMigration::Plan::decode(
            velto::test::readFile(base / "Velto/.identity-migration.json"));
        std::string shape;
        for (const IdentityMigration::StoredEdit& edit : decoded.edits)
            shape += edit.edit.relative + (edit.aside ? " aside\n" : "\n");
        for (const std::string& cache : decoded.caches)
            shape += cache + "\n";
        plan->second = shape;
    }
    return tree;
}

struct Reference {
    std::vector<std::string> checkpoints;
    std::map<std::string, std::string> tree;
};

// One uninterrupted run: the checkpoints it passes and the tree it leaves.
const Reference& reference() {
    static const Reference made = [] {
        Reference out;
        velto::test::TempDir dir;
        MigrationSetup setup{dir.path()};
        setup.populate();
        setup.migration([&](std::string_view name) { out.checkpoints.emplace_back(name); })
            ->prepare({}, false);
        out.tree = settled(dir.path());
        return out;
    }();
    return made;
}

// The inode of each edited file that its edit has already written, wherever it lies now.
std::map<std::string, ino_t> writtenInodes(const MigrationSetup& setup,
                                           const std::vector<std::string>& passed) {
    std::map<std::string, ino_t> inodes;
    for (std::size_t index = 0; index < kEdited.size(); ++index) {
        if (std::ranges::find(passed, "after:edit:" + std::to_string(index)) == passed.end())
            continue;
        for (const fs::path& folder : {setup.legacy(), setup.support()}) {
            struct ::stat status {};
            if (::lstat((folder / kEdited[index]).c_str(), &status) == 0 &&
                S_ISREG(status.st_mode)) {
                inodes[kEdited[index]] = status.st_ino;
            }
        }
    }
    return inodes;
}

void expectSettled(MigrationSetup& setup, const std::vector<std::string>& passed) {
    const std::map<std::string, ino_t> before = writtenInodes(setup, passed);
    setup.migration()->prepare({}, false);
    const std::map<std::string, std::string> tree = settled(setup.base);
    std::vector<std::string> differing;
    for (const auto& [path, bytes] : reference().tree) {
        const auto found = tree.find(path);
        if (found == tree.end() || found->second != bytes) differing.push_back(path);
    }
    for (const auto& entry : tree) {
        if (!reference().tree.contains(entry.first)) differing.push_back(entry.first);
    }
    EXPECT_EQ(differing, std::vector<std::string>{});
    for (const auto& [relative, inode] : before) {
        struct ::stat status {};
        ASSERT_EQ(::lstat((setup.support() / relative).c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, inode) << relative << " was written again";
    }
}

std::vector<std::string> passedUpTo(const std::string& stop) {
    const std::vector<std::string>& all = reference().checkpoints;
    const auto at = std::ranges::find(all, stop);
    return {all.begin(), at};
}

// The child: runs the migration in the folder it is given and, at the checkpoint named,
// tells the parent and waits to be killed.
TEST(IdentityMigrationCrashChild, DISABLED_Role) {
    const auto base = harness::environmentValue("VELTO_IDENTITY_BASE");
    const auto stop = harness::environmentValue("VELTO_IDENTITY_STOP");
    ASSERT_TRUE(base && stop);
    MigrationSetup setup{*base};
    setup
        .migration([&](std::string_view name) {
            if (name != *stop) return;
            harness::signalReadiness();
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        })
        ->prepare({}, false);
    FAIL() << "the migration ran past the point it was to be killed at";
}

TEST(IdentityMigrationCrashTest, TheCheckpointsComeInTheirOrder) {
    EXPECT_EQ(reference().checkpoints, (std::vector<std::string>{"before:plan",
                                                                 "after:plan",
                                                                 "before:cache:index-abc.json",
                                                                 "after:cache:index-abc.json",
                                                                 "before:cache:index-x.json",
                                                                 "after:cache:index-x.json",
                                                                 "before:empty-destination",
                                                                 "after:empty-destination",
                                                                 "before:edit:0",
                                                                 "after:edit:0",
                                                                 "before:edit:1",
                                                                 "after:edit:1",
                                                                 "before:demo",
                                                                 "after:demo",
                                                                 "before:rename",
                                                                 "after:rename",
                                                                 "before:preferences",
                                                                 "after:preferences",
                                                                 "before:tombstone",
                                                                 "after:tombstone",
                                                                 "before:complete",
                                                                 "after:complete"}));
}

TEST(IdentityMigrationCrashTest, AFailingCheckpointIsResumedAtEveryStep) {
    for (const std::string& stop : reference().checkpoints) {
        SCOPED_TRACE(stop);
        velto::test::TempDir dir;
        MigrationSetup setup{dir.path()};
        setup.populate();
        EXPECT_THROW(setup
                         .migration([&](std::string_view name) {
                             if (name == stop) throw CheckpointStop(stop);
                         })
                         ->prepare({}, false),
                     CheckpointStop);
        expectSettled(setup, passedUpTo(stop));
    }
}

TEST(IdentityMigrationCrashTest, ASIGKILLAtEveryCheckpointIsResumedByTheNextStart) {
    for (const std::string& stop : reference().checkpoints) {
        SCOPED_TRACE(stop);
        velto::test::TempDir dir;
        MigrationSetup setup{dir.path()};
        setup.populate();
        const fs::path log = dir.path().parent_path() / (dir.path().filename().native() + ".log");
        harness::HarnessChildProcess child = harness::spawnHarnessChild(
            log, {"VELTO_IDENTITY_BASE=" + dir.path().native(), "VELTO_IDENTITY_STOP=" + stop},
            true, kCrashChildFilter);
        const bool reached = harness::awaitReadiness(child);
        ::kill(child.pid, SIGKILL);
        const int status = harness::waitHarnessChild(child);
        const std::string output = velto::test::readFile(log);
        fs::remove(log);
        ASSERT_TRUE(reached) << output;
        ASSERT_EQ(status, 128 + SIGKILL);
        expectSettled(setup, passedUpTo(stop));
    }
}

}  // namespace
}  // namespace velto::core::migrationtest
