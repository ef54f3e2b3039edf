#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"
#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kStart = 1'772'352'930;  // 2026-03-01T08:15:30Z
constexpr std::int64_t kFourteenDays = 1'209'600;

std::string line(std::int64_t time, const char* code, const char* area = "engine") {
    char text[20];
    base::Iso8601::format(base::Iso8601::TimePoint(seconds(time)), text);
    return fmt::format(R"({{"area":"{}","code":"{}","t":"{}"}})", area, code,
                       std::string_view(text, sizeof text)) +
           "\n";
}

std::size_t countContaining(const base::ScopedLogCapture& capture, std::string_view text) {
    std::size_t count = 0;
    for (const auto& record : capture.records()) {
        if (record.message.find(text) != std::string::npos) ++count;
    }
    return count;
}

class DiagnosticEventsTest : public ::testing::Test {
protected:
    storage::StorageEnvironment environment(
        std::shared_ptr<storage::FileSystem> fileSystem = test::realFileSystem()) {
        return storage::StorageEnvironment(
            storage::StorageEnvironment::SyncPolicy::real(),
            [clock = clock_] {
                return std::chrono::system_clock::time_point(seconds(clock->load()));
            },
            std::move(fileSystem));
    }
    std::shared_ptr<DiagnosticEvents> make(fs::path folder) {
        return std::make_shared<DiagnosticEvents>(std::move(folder), environment());
    }
    void setTime(std::int64_t time) { clock_->store(time); }
    fs::path logs() const { return dir / "state" / "velto" / "logs"; }
    fs::path file() const { return logs() / "diagnostic-events.jsonl"; }

    test::TempDir dir;
    std::shared_ptr<std::atomic<std::int64_t>> clock_ =
        std::make_shared<std::atomic<std::int64_t>>(kStart);
};

TEST_F(DiagnosticEventsTest, WritesOneCompactSortedLinePerEventCreatingTheFolder) {
    auto events = make(logs());
    EXPECT_FALSE(fs::exists(dir / "state"));  // nothing happens before the first event

    const storage::StorageError full = storage::StorageError::io("/home/someone/a", ENOSPC);
    const std::system_error cause(EIO, std::generic_category());
    events->recordAndWait(full, DiagnosticArea::storage, &cause, DiagnosticDetail::quota);
    setTime(kStart + 61);
    events->recordAndWait(storage::StorageError::symbolicLink("/home/someone/b"),
                          DiagnosticArea::library);

    EXPECT_EQ(test::readFile(file()),
              R"({"area":"storage","code":"NSPOSIXErrorDomain#28","detail":"quota",)"
              R"("t":"2026-03-01T08:15:30Z","underlying":"NSPOSIXErrorDomain#5"})"
              "\n" +
                  line(kStart + 61, "VeltoStorage.StorageError.symbolicLink", "library"));
    const auto read = events->snapshot();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].underlying, "NSPOSIXErrorDomain#5");
    EXPECT_EQ(read[1].code, "VeltoStorage.StorageError.symbolicLink");
}

TEST_F(DiagnosticEventsTest, UnderlyingComesFromANestedException) {
    auto events = make(logs());
    try {
        try {
            throw std::system_error(EACCES, std::generic_category());
        } catch (...) {
            std::throw_with_nested(storage::StorageError::notWritable("/x"));
        }
    } catch (const std::exception& error) {
        events->record(error, DiagnosticArea::storage);
    }
    try {
        throw 7;
    } catch (...) {
        events->record(std::current_exception(), DiagnosticArea::board);
    }
    const auto read = events->snapshot();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].code, "VeltoStorage.StorageError.notWritable");
    EXPECT_EQ(read[0].underlying, "NSPOSIXErrorDomain#13");
    EXPECT_EQ(read[1].code, "Unknown.?");
    EXPECT_EQ(read[1].area, DiagnosticArea::board);
}

TEST_F(DiagnosticEventsTest, ProducerCodesAreFiledByDomain) {
    auto events = make(logs());
    const struct {
        const char* domain;
        const char* name;
        std::optional<DiagnosticArea> area;  // of the domain
        bool kept;
    } cases[] = {
        {"turn", "timeout", DiagnosticArea::engine, true},
        {"launch", "sweep.envUnavailable", DiagnosticArea::engine, true},
        {"session.log", "load", DiagnosticArea::session, true},
        {"session.adoption", "failed", DiagnosticArea::session, true},
        {"session.sweep", "record", DiagnosticArea::session, true},
        {"ledger", "write", DiagnosticArea::session, true},
        {"library", "scan", DiagnosticArea::library, true},
        {"airun", "record", DiagnosticArea::library, true},
        {"journal", "lock", DiagnosticArea::library, true},
        {"maintenance", "health", DiagnosticArea::library, true},
        {"account", "refresh", DiagnosticArea::account, true},
        {"board", "save", std::nullopt, false},
        {"health", "check", std::nullopt, false},
        {"Turn", "timeout", std::nullopt, false},
        {"session", "log", std::nullopt, false},
        {"turn", "time out", DiagnosticArea::engine, false},
        {"turn", "time-out", DiagnosticArea::engine, false},
        {"turn", "", DiagnosticArea::engine, false},
    };
    std::vector<DiagnosticEvent> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(DiagnosticEvents::area(c.domain), c.area) << c.domain;
        events->record(DiagnosticCode(c.domain, c.name));
        if (c.kept) {
            expected.push_back(DiagnosticEvent{.t = base::Iso8601::TimePoint(seconds(kStart)),
                                               .area = *c.area,
                                               .code = std::string(c.domain) + "." + c.name,
                                               .underlying = std::nullopt,
                                               .detail = std::nullopt});
        }
    }
    EXPECT_EQ(events->snapshot(), expected);
}

TEST_F(DiagnosticEventsTest, KeepsTheNewestTwoHundred) {
    auto events = make(logs());
    for (int i = 0; i < 201; ++i) {
        events->record(DiagnosticCode("turn", "e" + std::to_string(i)));
    }
    events->flush();
    const auto read = events->snapshot();
    ASSERT_EQ(read.size(), 200u);
    EXPECT_EQ(read.front().code, "turn.e1");
    EXPECT_EQ(read.back().code, "turn.e200");

    std::string expected;
    for (int i = 1; i <= 200; ++i)
        expected += line(kStart, ("turn.e" + std::to_string(i)).c_str());
    EXPECT_EQ(test::readFile(file()), expected);
}

TEST_F(DiagnosticEventsTest, KeepsFourteenDaysByTheInjectedClock) {
    test::writeFile(file(), line(kStart - kFourteenDays - 1, "old.tooOld") +
                                line(kStart - kFourteenDays, "old.exactly") +
                                line(kStart + 3600, "clock.ahead"));
    auto events = make(logs());
    EXPECT_EQ(events->snapshot().size(), 2u);
    events->recordAndWait(std::runtime_error("x"), DiagnosticArea::engine);
    EXPECT_EQ(test::readFile(file()), line(kStart - kFourteenDays, "old.exactly") +
                                          line(kStart + 3600, "clock.ahead") +
                                          line(kStart, "std.runtime_error.?"));

    setTime(kStart + 1);
    events->record(DiagnosticCode("turn", "later"));
    events->flush();
    EXPECT_EQ(test::readFile(file()), line(kStart + 3600, "clock.ahead") +
                                          line(kStart, "std.runtime_error.?") +
                                          line(kStart + 1, "turn.later"));
}

TEST_F(DiagnosticEventsTest, ReadsMissingEmptyAndUnterminatedFiles) {
    auto events = make(logs());
    EXPECT_TRUE(events->snapshot().empty());
    EXPECT_FALSE(fs::exists(logs()));
    events->flush();  // nothing queued: returns at once

    test::writeFile(file(), "");
    EXPECT_TRUE(events->snapshot().empty());
    test::writeFile(file(), "\n\n");
    EXPECT_TRUE(events->snapshot().empty());

    std::string unterminated = line(kStart, "a.b") + "\n" + line(kStart, "c.d");
    unterminated.pop_back();
    test::writeFile(file(), unterminated);
    const auto read = DiagnosticFiles::events(*test::realFileSystem(), file(),
                                              base::Iso8601::TimePoint(seconds(kStart)));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].code, "c.d");

    // Any other read failure is thrown.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_THROW(events->snapshot(), base::FileError);
}

TEST_F(DiagnosticEventsTest, AnUndecodableLineIsSkippedAndLoggedOnceNotFatal) {
    test::writeFile(file(),
                    line(kStart - 10, "first.one") + "not json at all\n" +
                        line(kStart - 9, "bad.area", "elsewhere") +
                        R"({"area":"engine","code":"has space.x","t":"2026-03-01T08:15:00Z"})"
                        "\n" +
                        line(kStart - 8, "second.one"));
    auto events = make(logs());
    base::ScopedLogCapture capture;

    const auto read = events->snapshot();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].code, "first.one");
    EXPECT_EQ(read[1].code, "second.one");

    events->record(DiagnosticCode("turn", "after"));
    events->record(DiagnosticCode("turn", "again"));
    events->flush();
    events->record(DiagnosticCode("turn", "more"));
    events->flush();
    EXPECT_EQ(test::readFile(file()), line(kStart - 10, "first.one") +
                                          line(kStart - 8, "second.one") +
                                          line(kStart, "turn.after") + line(kStart, "turn.again") +
                                          line(kStart, "turn.more"));
    EXPECT_EQ(countContaining(capture, "无法解码"), 1u);
    EXPECT_EQ(countContaining(capture, "诊断记录写入失败"), 0u);
}

TEST_F(DiagnosticEventsTest, AFileFarTooLargeIsStartedAnew) {
    test::writeFile(file(), std::string(DiagnosticFiles::kMaximumFileBytes + 1, 'x'));
    auto events = make(logs());
    base::ScopedLogCapture capture;
    events->record(DiagnosticCode("turn", "after"));
    events->flush();
    EXPECT_EQ(test::readFile(file()), line(kStart, "turn.after"));
    EXPECT_EQ(countContaining(capture, "无法解码"), 1u);
}

TEST_F(DiagnosticEventsTest, AFailedWriteDropsItsEventsAndIsLogged) {
    auto faults = std::make_shared<test::FaultInjectingFileSystem>();
    auto events = std::make_shared<DiagnosticEvents>(logs(), environment(faults));
    base::ScopedLogCapture capture;
    faults->setHook([](const test::FsCallInfo& call) {
        return call.call == test::FsCall::renameat2 ? -ENOSPC : 0;
    });
    events->record(DiagnosticCode("turn", "lost"));
    events->flush();
    EXPECT_EQ(countContaining(capture, "诊断记录写入失败：NSPOSIXErrorDomain#28"), 1u);
    EXPECT_FALSE(fs::exists(file()));

    faults->setHook({});
    events->record(DiagnosticCode("turn", "kept"));
    events->flush();
    EXPECT_EQ(test::readFile(file()), line(kStart, "turn.kept"));
    // No staging file is left behind by the failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticEventsTest, ALogsFolderThatCannotBeWrittenFailsQuietly) {
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    const auto logsIn = [&](const char* value) {
        return DiagnosticPaths::logs({{"VELTO_LOGS", value}, {"HOME", dir.path().string()}});
    };
    const fs::path inside = logsIn("~/locked");
    const fs::path below = logsIn("~/locked/velto/logs");
    ASSERT_EQ(inside, locked);

    const int status = test::runUnprivileged([&] {
        base::ScopedLogCapture capture;
        for (const fs::path& folder : {inside, below}) {
            DiagnosticEvents events(folder, environment());
            events.record(std::runtime_error("x"), DiagnosticArea::storage);
            events.record(DiagnosticCode("turn", "timeout"));
            events.flush();
            if (!events.snapshot().empty()) return 3;
        }
        if (countContaining(capture, "诊断记录写入失败：") < 2) return 4;
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(locked / "diagnostic-events.jsonl"));
    EXPECT_FALSE(fs::exists(locked / "velto"));
}

TEST_F(DiagnosticEventsTest, CurrentIsTheTaskBindingElseTheInstalledInstance) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto bound = make(logs());
    DiagnosticEvents::contextual.withValue(bound, [&] {
        EXPECT_EQ(DiagnosticEvents::current(), bound);
        DiagnosticEvents::current()->record(DiagnosticCode("turn", "bound"));
    });
    EXPECT_EQ(bound->snapshot().size(), 1u);

    EXPECT_DEATH(DiagnosticEvents::current(),
                 "App 在组合根调用 installProcessSink\\(directory:\\)；测试用 \\$contextual "
                 "绑定任务内的接收者");
    EXPECT_EXIT(
        {
            auto installed = make(dir / "other");
            DiagnosticEvents::installProcessSink(installed);
            bool ok = DiagnosticEvents::current() == installed;
            DiagnosticEvents::contextual.withValue(
                bound, [&] { ok = ok && DiagnosticEvents::current() == bound; });
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            DiagnosticEvents::installProcessSink(dir / "a", environment());
            DiagnosticEvents::installProcessSink(dir / "b", environment());
        },
        "installed once");
}

}  // namespace
}  // namespace velto::core
