#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Library/State/AppStateStore.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using test::FsCall;
using test::FsCallInfo;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;
using Commit = AppStateStore::Commit;

// 2026-12-16T02:13:52Z.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds{1797387232}};

AppState withTabs(std::vector<std::string> titles) {
    AppState state;
    for (std::string& title : titles) {
        state.openSessions.push_back(SessionSummary{base::Uuid::random(), BubbleID("工作/周报"),
                                                    std::move(title), "idle", "chat"});
    }
    return state;
}

std::vector<std::string> titles(const AppState& state) {
    std::vector<std::string> result;
    for (const SessionSummary& s : state.openSessions)
        result.push_back(s.title);
    return result;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

template <class E>
std::optional<E> as(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& typed) {
        return typed;
    } catch (...) {
    }
    return std::nullopt;
}

template <class E, class F>
std::optional<E> thrownBy(F&& body) {
    try {
        body();
    } catch (const E& typed) {
        return typed;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
    return std::nullopt;
}

std::string labels(const LibraryGate& gate) {
    std::string result;
    const LibraryGateSnapshot snapshot = gate.snapshot();
    for (const auto& t : snapshot.transactions())
        result += t.label() + ";";
    return result;
}

struct Fixture {
    TempDir dir;
    fs::path file = dir / "state.json";
    std::shared_ptr<test::FaultInjectingFileSystem> files =
        std::make_shared<test::FaultInjectingFileSystem>();
    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    base::ManualClock clock;
    storage::StorageEnvironment environment{storage::StorageEnvironment::SyncPolicy::real(),
                                            [] { return kNow; }, files};
    AppStateStore store{file, gate, environment, clock};

    // Lets the pending write run and returns what the writer gets.
    template <class T>
    T committed(base::Future<T> future) {
        clock.advance(AppStateStore::kWriteDelay);
        return future.get();
    }
    Commit save(const AppState& state) { return committed(store.saveAndConfirmAsync(state)); }
    std::vector<std::string> broken() const {
        std::vector<std::string> names;
        for (const std::string& name : entries(dir.path()))
            if (name.starts_with("state.broken-")) names.push_back(name);
        return names;
    }
};

TEST(AppStateStore, MissingFileLoadsTheEmptyStateWithoutError) {
    Fixture f;
    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_FALSE(f.store.lastError());
    EXPECT_TRUE(entries(f.dir.path()).empty());
}

TEST(AppStateStore, SaveWritesTheRecordsBytesAndReadsThemBack) {
    Fixture f;
    AppState state = withTabs({"周报"});
    state.activeTab = "tab/1";
    state.extra.insert_or_assign("pinDefaultsApplied", JSONValue::boolean(true));
    Commit commit = f.save(state);
    EXPECT_EQ(commit.sequence, 1u);
    EXPECT_EQ(commit.state, state);
    EXPECT_EQ(readFile(f.file), state.prettyJson());
    EXPECT_NE(readFile(f.file).find("\"activeTab\" : \"tab\\/1\""), std::string::npos);
    EXPECT_NE(readFile(f.file).find("\"windowFrame\" : null\n}\n"), std::string::npos);
    EXPECT_EQ(f.store.completedWrites(), 1);
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"state.json"});
    // Replaced through a staging file renamed over the target, and nothing is flushed.
    EXPECT_EQ(f.files->count(FsCall::renameat2), 1);
    EXPECT_EQ(f.files->count(FsCall::fsync) + f.files->count(FsCall::fdatasync), 0);

    AppStateStore reopened(f.file, f.gate, f.environment, f.clock);
    EXPECT_EQ(reopened.load(), state);
    EXPECT_FALSE(reopened.lastError());
}

TEST(AppStateStore, ABurstIsWrittenOnceWithItsLastStateForEveryCaller) {
    Fixture f;
    Commit before = f.save(withTabs({"zero"}));
    auto first = f.store.saveAndConfirmAsync(withTabs({"one"}));
    f.clock.advance(50ms);
    auto second = f.store.saveAndConfirmAsync(withTabs({"two"}));
    f.clock.advance(50ms);
    auto third = f.store.saveAndConfirmAsync(withTabs({"three"}));
    f.clock.advance(50ms);
    EXPECT_EQ(f.store.waitingWriters(), 3u);
    EXPECT_FALSE(first.isReady());
    EXPECT_EQ(titles(f.store.load()), std::vector<std::string>{"three"});
    EXPECT_EQ(f.store.completedWrites(), 1);

    // The delay counts from the first change of the burst, not the last.
    f.clock.advance(50ms);
    Commit one = first.get();
    Commit two = second.get();
    Commit three = third.get();
    EXPECT_EQ(two.sequence, before.sequence + 1);
    EXPECT_EQ(titles(two.state), std::vector<std::string>{"three"});
    EXPECT_EQ(one.sequence, two.sequence);
    EXPECT_EQ(three.state, two.state);
    EXPECT_EQ(f.store.completedWrites(), 2);
    EXPECT_EQ(AppState::decode(readFile(f.file)), two.state);
    EXPECT_EQ(f.store.waitingWriters(), 0u);
}

TEST(AppStateStore, UpdateStartsFromThePendingStateAndReturnsItsOwnResult) {
    Fixture f;
    f.save(withTabs({"on disk"}));
    auto pending = f.store.saveAndConfirmAsync(withTabs({"pending"}));
    auto updated = f.store.updateAsync([](AppState& s) { s.showHidden = true; });
    auto later = f.store.updateAsync([](AppState& s) { s.activeTab = "x"; });
    f.clock.advance(AppStateStore::kWriteDelay);
    AppState mine = updated.get();
    EXPECT_EQ(titles(mine), std::vector<std::string>{"pending"});
    EXPECT_TRUE(mine.showHidden);
    EXPECT_FALSE(mine.activeTab);
    EXPECT_EQ(pending.get().state.activeTab, "x");
    EXPECT_EQ(later.get().activeTab, "x");
}

TEST(AppStateStore, EqualBytesAdvanceTheSequenceWithoutTouchingTheDisk) {
    Fixture f;
    AppState state = withTabs({"same"});
    Commit first = f.save(state);
    AppStateStore reopened(f.file, f.gate, f.environment, f.clock);
    f.files->clear();
    Commit again = f.save(state);
    EXPECT_EQ(again.sequence, first.sequence + 1);
    EXPECT_EQ(f.store.completedWrites(), 1);
    EXPECT_EQ(f.files->count(FsCall::renameat2), 0);
    EXPECT_EQ(f.files->count(FsCall::write), 0);

    // A store that has only read the file knows its bytes just as well.
    ASSERT_EQ(reopened.load(), state);
    f.files->clear();
    auto commit = reopened.saveAndConfirmAsync(state);
    f.clock.advance(AppStateStore::kWriteDelay);
    EXPECT_EQ(commit.get().sequence, 1u);
    EXPECT_EQ(reopened.completedWrites(), 0);
    EXPECT_EQ(f.files->count(FsCall::write), 0);
}

class AppStateStoreDamaged : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Files, AppStateStoreDamaged,
                         ::testing::Values("not json", "", "[1,2]", R"({"showHidden":"yes"})",
                                           R"({"openSessions":{"id":1}})"));

TEST_P(AppStateStoreDamaged, IsMovedAsideAndTheNextSaveStartsAFreshFile) {
    Fixture f;
    writeFile(f.file, GetParam());
    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_TRUE(as<base::JsonError>(f.store.lastError()));
    const std::vector<std::string> broken = f.broken();
    ASSERT_EQ(broken.size(), 1u);
    const std::string& name = broken[0];
    // state.broken-2026-12-16T02-13-52Z-<upper-case UUID>.json
    const std::string prefix = "state.broken-2026-12-16T02-13-52Z-";
    ASSERT_EQ(name.size(), prefix.size() + 36 + 5);
    EXPECT_TRUE(name.starts_with(prefix));
    EXPECT_TRUE(name.ends_with(".json"));
    const std::string uuid = name.substr(prefix.size(), 36);
    EXPECT_TRUE(base::Uuid::parse(uuid));
    EXPECT_EQ(uuid, base::Uuid::parse(uuid)->uuidString());
    EXPECT_EQ(readFile(f.dir / name), GetParam());
    EXPECT_FALSE(fs::exists(f.file));
    EXPECT_TRUE(labels(*f.gate).empty());

    f.save(withTabs({"fresh"}));
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"fresh"});
    EXPECT_EQ(f.broken(), broken);
}

TEST(AppStateStore, AFileLargerThanAStateCanBeIsDamagedNotUnreadable) {
    Fixture f;
    writeFile(f.file, "{\"x\":\"" + std::string(AppState::kMaxBytes, 'a') + "\"}");
    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_TRUE(as<base::JsonError>(f.store.lastError()));
    EXPECT_EQ(f.broken().size(), 1u);
    f.save(withTabs({"x"}));
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"x"});
}

TEST(AppStateStore, ASaveBeforeAnyReadStillMovesADamagedFileAside) {
    Fixture f;
    writeFile(f.file, "{\"openSessions\": [");
    f.save(withTabs({"new"}));
    ASSERT_EQ(f.broken().size(), 1u);
    EXPECT_EQ(readFile(f.dir / f.broken()[0]), "{\"openSessions\": [");
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"new"});
}

TEST(AppStateStore, OneDamagedTabIsSkippedCountedAndTheFileLeftAsItIs) {
    Fixture f;
    const std::string text =
        R"({"openSessions":[{"id":"0F2B6C1E-2B58-4C8E-9E0A-5D7B1C3A9F10","title":"kept",)"
        R"("status":"s","kind":"k"},{"id":"0F2B6C1E-2B58-4C8E-9E0A-5D7B1C3A9F11","status":"s",)"
        R"("kind":"k"}],"pinned":[{"rawValue":"a"}]})";
    writeFile(f.file, text);
    AppState state = f.store.load();
    EXPECT_EQ(titles(state), std::vector<std::string>{"kept"});
    EXPECT_EQ(state.pinned, std::vector<BubbleID>{BubbleID("a")});
    auto discarded = as<AppStateDiscardedItems>(f.store.lastError());
    ASSERT_TRUE(discarded);
    EXPECT_EQ(discarded->count(), 1);
    EXPECT_EQ(discarded->userMessage(), "应用状态中有 1 个损坏条目已跳过，其余条目已恢复");
    EXPECT_EQ(readFile(f.file), text);
    EXPECT_TRUE(f.broken().empty());

    f.save(state);
    EXPECT_FALSE(f.store.lastError());
    EXPECT_EQ(readFile(f.file), state.prettyJson());
}

// The file is there but cannot be read: whatever it holds must survive every save until a
// read gets through or the file is gone.
struct ReadFault {
    const char* name;
    FsCall call;
    int error;
};

class AppStateStoreUnreadable : public ::testing::TestWithParam<ReadFault> {};

INSTANTIATE_TEST_SUITE_P(Faults, AppStateStoreUnreadable,
                         ::testing::Values(ReadFault{"EIO", FsCall::read, EIO},
                                           ReadFault{"EACCES", FsCall::openat2, EACCES},
                                           ReadFault{"EMFILE", FsCall::openat2, EMFILE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AppStateStoreUnreadable, RefusesWritesUntilAReadSucceeds) {
    Fixture f;
    const std::string precious = withTabs({"a", "b", "c"}).prettyJson();
    writeFile(f.file, precious);
    std::atomic<bool> failing = false;
    const ReadFault fault = GetParam();
    f.files->setHook([&](const FsCallInfo& call) -> long {
        if (!failing || call.call != fault.call) return 0;
        if (call.call == FsCall::read) return -fault.error;
        return std::string_view(call.path).ends_with("state.json") ? -fault.error : 0;
    });

    // A read that once went through does not make the file's content known for good.
    ASSERT_EQ(f.store.load().openSessions.size(), 3u);
    failing = true;
    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_EQ(base::posixErrorOf(f.store.lastError()), fault.error);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = f.store.saveAndConfirmAsync(withTabs({"only one"}));
        ASSERT_TRUE(saved.isReady());
        try {
            saved.get();
            ADD_FAILURE() << "the save went through";
        } catch (const std::exception& error) {
            EXPECT_EQ(base::posixErrorOf(error), fault.error) << error.what();
        }
        EXPECT_THROW(f.store.update([](AppState& s) { s.showHidden = true; }), std::exception);
    }
    f.clock.advance(1s);
    EXPECT_EQ(readFile(f.file), precious);
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(f.store.completedWrites(), 0);
    EXPECT_TRUE(labels(*f.gate).empty());

    failing = false;
    EXPECT_EQ(f.store.load().openSessions.size(), 3u);
    EXPECT_FALSE(f.store.lastError());
    f.save(withTabs({"after"}));
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"after"});
}

TEST(AppStateStore, AnUnreadableFileThatIsGoneNoLongerBlocksWrites) {
    Fixture f;
    writeFile(f.file, "{}");
    f.files->setHook(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::read ? -EIO : 0; });
    f.store.load();
    EXPECT_THROW(f.save(withTabs({"x"})), std::exception);
    f.files->setHook({});
    fs::remove(f.file);
    EXPECT_EQ(f.store.load(), AppState{});
    f.save(withTabs({"x"}));
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"x"});
}

TEST(AppStateStore, ASaveWithoutAReadNeverReplacesAFileItCannotRead) {
    Fixture f;
    writeFile(f.file, "{\"keep\":1}");
    f.files->setHook(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::read ? -EIO : 0; });
    auto error = thrownBy<storage::StorageError>([&] { f.save(withTabs({"x"})); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), EIO);
    EXPECT_EQ(readFile(f.file), "{\"keep\":1}");
    EXPECT_TRUE(f.store.lastError());
}

TEST(AppStateStore, AFileThatOnlyItsOwnerCouldReadSurvivesAnUnprivilegedSave) {
    TempDir dir;
    const fs::path file = dir / "state.json";
    const std::string precious = withTabs({"a", "b"}).prettyJson();
    writeFile(file, precious);
    ASSERT_EQ(::chown(dir.path().c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
    ASSERT_EQ(::chown(file.c_str(), test::unprivilegedUid(), test::unprivilegedGid()), 0);
    constexpr int kOk = 0, kFirstRead = 1, kReadable = 2, kNoError = 3, kSaved = 4, kWrongError = 5;
    const int status = test::runUnprivileged([&]() -> int {
        base::ManualClock clock;
        AppStateStore store(file, LibraryGate::create(),
                            storage::StorageEnvironment::system(test::realFileSystem()), clock);
        if (store.load().openSessions.size() != 2) return kFirstRead;
        // Writable, no longer readable: nothing but the failed read stops the next save.
        if (::chmod(file.c_str(), 0200) != 0) return kFirstRead;
        if (!(store.load() == AppState{})) return kReadable;
        if (base::posixErrorOf(store.lastError()) != EACCES) return kNoError;
        auto saved = store.updateAsync([](AppState& s) { s.activeTab = "lost"; });
        clock.advance(AppStateStore::kWriteDelay);
        try {
            saved.get();
            return kSaved;
        } catch (const std::exception& error) {
            if (base::posixErrorOf(error) != EACCES) return kWrongError;
        }
        return kOk;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, kOk);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(readFile(file), precious);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

struct WriteFault {
    const char* name;
    FsCall call;
    int error;
};

class AppStateStoreWriteFault : public ::testing::TestWithParam<WriteFault> {};

INSTANTIATE_TEST_SUITE_P(Faults, AppStateStoreWriteFault,
                         ::testing::Values(WriteFault{"ENOSPC", FsCall::write, ENOSPC},
                                           WriteFault{"EDQUOT", FsCall::write, EDQUOT},
                                           WriteFault{"RenameEIO", FsCall::renameat2, EIO}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AppStateStoreWriteFault, FailsEveryWriterOfTheBurstAndKeepsThePreviousFile) {
    Fixture f;
    const AppState before = withTabs({"before"});
    f.save(before);
    const WriteFault fault = GetParam();
    f.files->setHook(
        [&](const FsCallInfo& call) -> long { return call.call == fault.call ? -fault.error : 0; });
    auto first = f.store.saveAndConfirmAsync(withTabs({"lost"}));
    auto second = f.store.updateAsync([](AppState& s) { s.showHidden = true; });
    f.clock.advance(AppStateStore::kWriteDelay);
    for (auto* failure : {&first}) {
        auto error = thrownBy<EditorError>([&] { failure->get(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), EditorError::Kind::io);
        EXPECT_EQ(error->url(), f.file);
        EXPECT_EQ(base::posixErrorOf(error->underlying()), fault.error);
    }
    EXPECT_THROW(second.get(), EditorError);
    EXPECT_TRUE(as<EditorError>(f.store.lastError()));
    f.files->setHook({});
    EXPECT_EQ(readFile(f.file), before.prettyJson());
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(f.store.load(), before);
    EXPECT_TRUE(labels(*f.gate).empty());
}

class AppStateStoreReadOnly : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Targets, AppStateStoreReadOnly, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Folder" : "File"; });

TEST_P(AppStateStoreReadOnly, FailsWithTheItemThatCannotBeWritten) {
    Fixture f;
    const AppState before = withTabs({"before"});
    f.save(before);
    const bool folder = GetParam();
    const fs::path locked = folder ? f.dir.path() : f.file;
    ASSERT_EQ(::chmod(locked.c_str(), folder ? 0555 : 0444), 0);
    auto first = f.store.saveAndConfirmAsync(withTabs({"refused"}));
    auto second = f.store.saveAndConfirmAsync(withTabs({"refused too"}));
    f.clock.advance(AppStateStore::kWriteDelay);
    for (auto* writer : {&first, &second}) {
        auto error = thrownBy<EditorError>([&] { writer->get(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), EditorError::Kind::io);
        EXPECT_EQ(error->url(), locked);
    }
    ASSERT_EQ(::chmod(locked.c_str(), folder ? 0755 : 0644), 0);
    EXPECT_EQ(f.store.load(), before);
    EXPECT_EQ(readFile(f.file), before.prettyJson());
}

TEST(AppStateStore, TheStateVariableMayNameAFileInAMissingFolder) {
    TempDir dir;
    const fs::path file = dir / "deeper" / "still" / "mine.json";
    test::ScopedEnv variable(std::string(AppStateStore::kLocationVariable), file.string());
    const auto location = AppStateStore::location(base::Environment::current());
    ASSERT_EQ(location, file);
    base::ManualClock clock;
    AppStateStore store(location, LibraryGate::create(),
                        storage::StorageEnvironment::system(test::realFileSystem()), clock);
    auto saved = store.saveAndConfirmAsync(withTabs({"x"}));
    clock.advance(AppStateStore::kWriteDelay);
    saved.get();
    EXPECT_EQ(titles(AppState::decode(readFile(file))), std::vector<std::string>{"x"});
}

TEST(AppStateStore, LocationComesFromTheVariableWhenSetAndNotEmpty) {
    {
        test::ScopedEnv unset(std::string(AppStateStore::kLocationVariable), nullptr);
        EXPECT_FALSE(AppStateStore::location(base::Environment::current()));
    }
    {
        test::ScopedEnv empty(std::string(AppStateStore::kLocationVariable), "");
        EXPECT_FALSE(AppStateStore::location(base::Environment::current()));
    }
    test::ScopedEnv relative(std::string(AppStateStore::kLocationVariable), "sub/./s.json");
    EXPECT_EQ(AppStateStore::location(base::Environment::current()),
              fs::current_path() / "sub" / "s.json");
}

TEST(AppStateStore, DefaultsToStateJsonInTheSupportFolder) {
    TempDir dir;
    test::ScopedEnv support("VELTO_SUPPORT_ROOT", (dir / "support").string());
    base::ManualClock clock;
    AppStateStore store(std::nullopt, LibraryGate::create(),
                        storage::StorageEnvironment::system(test::realFileSystem()), clock);
    EXPECT_EQ(store.fileLocation(), dir / "support" / "state.json");
    EXPECT_TRUE(fs::is_directory(dir / "support"));
}

TEST(AppStateStore, WritesHoldTheSaveLeaseUntilTheirCommitAndJoinTheTasksOwn) {
    Fixture f;
    auto pending = f.store.saveAndConfirmAsync(withTabs({"x"}));
    EXPECT_EQ(labels(*f.gate), "保存应用态;");
    f.clock.advance(AppStateStore::kWriteDelay);
    pending.get();
    EXPECT_EQ(labels(*f.gate), "");

    OwnedLease outer = f.gate->enter("外层");
    LibraryLease::withCurrent(outer.handle(), [&] {
        auto joined = f.store.saveAndConfirmAsync(withTabs({"y"}));
        EXPECT_EQ(labels(*f.gate), "外层;");
        f.clock.advance(AppStateStore::kWriteDelay);
        joined.get();
    });
    outer.end();
    EXPECT_EQ(labels(*f.gate), "");
}

TEST(AppStateStore, ADrainWaitsForThePendingWrite) {
    Fixture f;
    auto pending = f.store.saveAndConfirmAsync(withTabs({"before the move"}));
    auto pause = f.gate->beginPause(LibraryGateSnapshot::Intent::move("/elsewhere"));
    base::Task<void> drain([&] { pause.drained(); });
    f.clock.advance(AppStateStore::kWriteDelay);
    pending.get();
    drain.get();
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))),
              std::vector<std::string>{"before the move"});
    pause.cancel();
}

TEST(AppStateStore, APausedGateRefusesWritesAndKeepsADamagedFileInPlace) {
    Fixture f;
    writeFile(f.file, "damaged");
    auto pause = f.gate->beginPause(LibraryGateSnapshot::Intent::startup());
    auto refused = thrownBy<LibraryPaused>([&] { f.save(withTabs({"x"})); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), LibraryPaused::Kind::paused);

    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_TRUE(as<LibraryPaused>(f.store.lastError()));
    EXPECT_EQ(readFile(f.file), "damaged");
    EXPECT_TRUE(f.broken().empty());
    pause.cancel();

    // The refusal of the move aside blocks writes even once the gate is open again...
    EXPECT_TRUE(thrownBy<LibraryPaused>([&] { f.save(withTabs({"x"})); }));
    EXPECT_EQ(readFile(f.file), "damaged");
    // ...until a read manages to move the file aside.
    EXPECT_EQ(f.store.load(), AppState{});
    EXPECT_EQ(f.broken().size(), 1u);
    f.save(withTabs({"x"}));
    EXPECT_EQ(titles(AppState::decode(readFile(f.file))), std::vector<std::string>{"x"});
}

TEST(AppStateStore, TheMoveHolderWritesUnderItsExclusiveAccess) {
    Fixture f;
    auto exclusive = f.gate->beginPause(LibraryGateSnapshot::Intent::move("/new")).enterExclusive();
    EXPECT_TRUE(thrownBy<LibraryPaused>([&] { f.save(withTabs({"outsider"})); }));
    LibraryExclusive::withCurrent(exclusive, [&] {
        writeFile(f.file, "damaged");
        f.committed(f.store.updateAsync([](AppState& s) { s.activeTab = "moved"; }));
    });
    EXPECT_EQ(AppState::decode(readFile(f.file)).activeTab, "moved");
    EXPECT_EQ(f.broken().size(), 1u);
    EXPECT_EQ(labels(*f.gate), "");
}

TEST(AppStateStore, ACancelledWriterChangesNothing) {
    Fixture f;
    f.save(withTabs({"kept"}));
    base::Task<bool> task([&](std::stop_token token) {
        while (!token.stop_requested())
            std::this_thread::yield();
        return thrownBy<base::CancellationError>([&] { f.store.save(withTabs({"x"})); })
            .has_value();
    });
    task.cancel();
    EXPECT_TRUE(task.get());
    EXPECT_EQ(f.store.waitingWriters(), 0u);
    EXPECT_EQ(titles(f.store.load()), std::vector<std::string>{"kept"});
    EXPECT_TRUE(labels(*f.gate).empty());
}

TEST(AppStateStore, DestroyingTheStoreFailsWritersOfAWriteThatNeverStarted) {
    TempDir dir;
    auto gate = LibraryGate::create();
    base::ManualClock clock;
    base::Future<Commit> orphan;
    {
        AppStateStore store(dir / "state.json", gate,
                            storage::StorageEnvironment::system(test::realFileSystem()), clock);
        orphan = store.saveAndConfirmAsync(withTabs({"x"}));
    }
    EXPECT_THROW(orphan.get(), base::CancellationError);
    EXPECT_EQ(labels(*gate), "");
    EXPECT_FALSE(fs::exists(dir / "state.json"));
}

}  // namespace
}  // namespace velto::core
