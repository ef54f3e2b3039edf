#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoCore/Library/Skill/SkillReader.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

const base::TaskLocal<int> callerValue{0};

struct Seen {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::shared_ptr<LibraryLease>> leases;
    std::vector<int> values;
};

// Every file read runs off the caller's thread, under the caller's gate lease and without
// its other task-local values.
TEST(SkillReaderConcurrencyTest, ReadsOnItsOwnTaskCarryingOnlyTheCallersLease) {
    test::TempDir dir;
    test::writeFile(dir / "internal" / "skill.md", "```run\necho 块\n```\n");
    test::writeFile(dir / "internal" / "run.sh", "\n");
    Seen seen;
    test::FaultInjectingFileSystem files([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::read) {
            std::lock_guard lock(seen.mutex);
            seen.threads.push_back(std::this_thread::get_id());
            seen.leases.push_back(LibraryLease::current());
            seen.values.push_back(callerValue.get());
        }
        return 0;
    });
    const Bubble bubble(BubbleID("B"), "B", "B", dir / "B", BubbleFormat::bubble, BubbleMeta{},
                        dir / "internal" / "skill.md", dir / "internal" / "run.sh", 0, std::nullopt,
                        {}, false);
    const std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::shared_ptr<LibraryLease> callerLease;
    std::optional<LocalScript> script;
    gate->withEntry("test", [&] {
        callerLease = LibraryLease::current();
        callerValue.withValue(7, [&] { script = SkillReader::localScript(files, bubble); });
    });
    EXPECT_EQ(script, (LocalScript{LocalScriptSource::fencedBlock(), "echo 块\n"}));
    ASSERT_TRUE(callerLease);
    std::lock_guard lock(seen.mutex);
    // The blank run file and the instructions.
    ASSERT_GE(seen.threads.size(), 2U);
    for (std::size_t at = 0; at < seen.threads.size(); ++at) {
        EXPECT_NE(seen.threads[at], std::this_thread::get_id());
        EXPECT_EQ(seen.leases[at], callerLease);
        EXPECT_EQ(seen.values[at], 0);
    }
}

}  // namespace
}  // namespace velto::core
