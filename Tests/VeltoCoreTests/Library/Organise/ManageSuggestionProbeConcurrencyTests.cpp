#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoCore/Library/Organise/ManageSuggestionProbe.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {
namespace {

const base::TaskLocal<int> callerValue{0};

struct Seen {
    std::mutex mutex;
    std::optional<std::thread::id> thread;
    std::shared_ptr<LibraryLease> lease;
    int value = -1;
};

TEST(ManageSuggestionProbeConcurrencyTest, ProbesOnItsOwnTaskCarryingOnlyTheCallersLease) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "a");
    Seen seen;
    test::FaultInjectingFileSystem files([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::getdents64) {
            std::lock_guard lock(seen.mutex);
            seen.thread = std::this_thread::get_id();
            seen.lease = LibraryLease::current();
            seen.value = callerValue.get();
        }
        return 0;
    });
    const std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::shared_ptr<LibraryLease> callerLease;
    ManageSuggestionProbe::EmptyFolders result;
    gate->withEntry("test", [&] {
        callerLease = LibraryLease::current();
        callerValue.withValue(7, [&] {
            result = ManageSuggestionProbe::emptyFolders(files, {{BubbleID("a"), dir / "a"}});
        });
    });
    EXPECT_TRUE(result.contains(BubbleID("a")));
    std::lock_guard lock(seen.mutex);
    ASSERT_TRUE(seen.thread);
    EXPECT_NE(*seen.thread, std::this_thread::get_id());
    ASSERT_TRUE(callerLease);
    EXPECT_EQ(seen.lease, callerLease);
    EXPECT_EQ(seen.value, 0);
}

}  // namespace
}  // namespace velto::core
