#include "VeltoCore/Diagnostics/DiagnosticExceptions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Diagnostics/CrashReport.hpp"
#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kRecordStart = 1'772'352'930;  // 2026-03-01T08:15:30Z

CrashReport::Time recordAt(std::int64_t time) {
    return CrashReport::Time(seconds(time));
}

storage::StorageEnvironment environment() {
    return storage::StorageEnvironment::system(test::realFileSystem());
}

std::string record(const char* name = "std::bad_alloc", int stack = 3) {
    std::string text =
        std::string("Velto 1.2.3 (45 · abcdef1)\n时间：2026-03-01T08:15:30Z\n异常：") + name +
        "\n原因：-\n调用栈：\n";
    for (int i = 0; i < stack; ++i)
        text += "frame " + std::to_string(i) + "\n";
    return text;
}

TEST(DiagnosticExceptionsTest, RecordNames) {
    EXPECT_EQ(DiagnosticExceptions::recordTime("exception-2026-03-01T081530Z.log"),
              std::chrono::sys_seconds(seconds(kRecordStart)));
    for (const char* name :
         {"exception-2026-03-01T081530.log", "exception-2026-03-01T081530Z.txt",
          "exception-2026-03-01T081530Z.log.tmp", "exception-2026-02-30T081530Z.log",
          "exception-2026-03-01T241530Z.log", "exception-2026-03-01T081560Z.log",
          "exception-2026-3-01T081530Z.log", "exception-2026-03-01t081530Z.log",
          "crash-2026-03-01T081530Z.log", "exception-2026-03-01T08153aZ.log"}) {
        EXPECT_EQ(DiagnosticExceptions::recordTime(name), std::nullopt) << name;
    }
}

TEST(DiagnosticExceptionsTest, VersionLines) {
    struct Case {
        const char* line;
        bool passes;
    };
    const Case cases[] = {
        {"dev (0 · 未打包)", true},
        {"1.2.3 (45 · abcdef1)", true},
        {"1.2.3-beta.1 (45 · ABCDEF1234-dirty)", true},
        {"1.2.3 (45 · unknown)", true},
        {"1.2.3 (45 · 0123456789012345678901234567890123456789)", true},
        {"1.2.3 (45 · abcdef1) ", false},
        {"1.2.3 (45 · abcdef)", false},
        {"1.2 (45 · abcdef1)", false},
        {"1.2.3 (45 - abcdef1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiagnosticExceptions::version(c.line), c.passes ? c.line : "已省略") << c.line;
    }
}

TEST(DiagnosticExceptionsTest, SummaryLines) {
    const auto time = std::chrono::sys_seconds(seconds(kRecordStart));
    EXPECT_EQ(
        DiagnosticExceptions::summary(record("SIGSEGV", 2), time),
        "时间：2026-03-01T08:15:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGSEGV；调用栈行数：2");
    EXPECT_EQ(
        DiagnosticExceptions::summary(
            "Velto 1.2.3 (45 · abcdef1)\n异常：velto::MyError\n调用栈：\na\n\nb\n", time),
        "时间：2026-03-01T08:15:30Z；版本：1.2.3 (45 · abcdef1)；异常：其它异常；调用栈行数：2");
    EXPECT_EQ(
        DiagnosticExceptions::summary("Velto 9 (x)\n异常：std::out_of_range\n", time),
        "时间：2026-03-01T08:15:30Z；版本：已省略；异常：std::out_of_range；调用栈行数：已省略");
    EXPECT_EQ(DiagnosticExceptions::summary("Other 1.2.3 (45 · abcdef1)\n", time),
              "时间：2026-03-01T08:15:30Z；版本：已省略；异常：其它异常；调用栈行数：已省略");
}

TEST(DiagnosticExceptionsTest, TheFiveNewestRecordsNewestFirst) {
    test::TempDir dir;
    for (int i = 0; i < 7; ++i) {
        test::writeFile(dir / CrashReport::fileName(recordAt(kRecordStart + i * 60)),
                        record("SIGABRT", i));
    }
    test::writeFile(dir / "exception-2026-03-01T081530.log", record());
    test::writeFile(dir / "exception-2027-03-01T081530Z.txt", record());
    const std::string text = DiagnosticExceptions::read(*test::realFileSystem(), dir.path());
    EXPECT_EQ(
        text,
        "时间：2026-03-01T08:21:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGABRT；调用栈行数：6\n"
        "时间：2026-03-01T08:20:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGABRT；调用栈行数：5\n"
        "时间：2026-03-01T08:19:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGABRT；调用栈行数：4\n"
        "时间：2026-03-01T08:18:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGABRT；调用栈行数：3\n"
        "时间：2026-03-01T08:17:30Z；版本：1.2.3 (45 · abcdef1)；异常：SIGABRT；调用栈行数：2");
}

TEST(DiagnosticExceptionsTest, NoRecords) {
    test::TempDir dir;
    EXPECT_EQ(DiagnosticExceptions::read(*test::realFileSystem(), dir / "missing"), "没有异常记录");
    EXPECT_EQ(DiagnosticExceptions::read(*test::realFileSystem(), dir.path()), "没有异常记录");
}

TEST(DiagnosticExceptionsTest, ALinkOrFifoPosingAsARecordGivesAFailedLineWithoutBlocking) {
    test::TempDir dir;
    test::writeFile(dir / "secret.txt", record());
    fs::create_symlink(dir / "secret.txt", dir / CrashReport::fileName(recordAt(kRecordStart)));
    ASSERT_EQ(::mkfifo((dir / CrashReport::fileName(recordAt(kRecordStart + 1))).c_str(), 0600), 0);
    test::writeFile(dir / CrashReport::fileName(recordAt(kRecordStart + 2)), record("SIGBUS", 1));
    const std::string text = DiagnosticExceptions::read(*test::realFileSystem(), dir.path());
    EXPECT_EQ(
        text,
        "时间：2026-03-01T08:15:32Z；版本：1.2.3 (45 · abcdef1)；异常：SIGBUS；调用栈行数：1\n"
        "读取失败：NSPOSIXErrorDomain#22\n"
        "读取失败：VeltoStorage.StorageError.symbolicLink");
}

TEST(DiagnosticExceptionsTest, AnOversizedRecordGivesAFailedLine) {
    test::TempDir dir;
    test::writeFile(dir / CrashReport::fileName(recordAt(kRecordStart)),
                    record() + std::string(DiagnosticExceptions::kMaximumRecordBytes, 'x'));
    EXPECT_EQ(DiagnosticExceptions::read(*test::realFileSystem(), dir.path()),
              "读取失败：NSPOSIXErrorDomain#27");
}

TEST(DiagnosticExceptionsTest, AFolderThatCannotBeListedIsThrown) {
    test::TempDir dir;
    test::writeFile(dir / "file", "x");
    EXPECT_ANY_THROW(DiagnosticExceptions::read(*test::realFileSystem(), dir / "file"));
}

TEST(CrashReportTest, FileNameAndContent) {
    test::TempDir dir;
    const fs::path written = CrashReport::write(
        "std::bad_alloc", "", {"0 velto main", "1 libc start"}, "1.2.3 (45 · abcdef1)",
        dir / "logs", recordAt(kRecordStart) + std::chrono::milliseconds(900), environment());
    EXPECT_EQ(written, dir / "logs" / "exception-2026-03-01T081530Z.log");
    EXPECT_EQ(test::readFile(written),
              "Velto 1.2.3 (45 · abcdef1)\n时间：2026-03-01T08:15:30Z\n异常：std::bad_alloc\n"
              "原因：-\n调用栈：\n0 velto main\n1 libc start\n");
}

TEST(CrashReportTest, TheReportReadsWhatTheHandlerWrote) {
    test::TempDir dir;
    test::ScopedEnv logs("VELTO_LOGS", dir.path().string());
    const fs::path folder = DiagnosticPaths::logs(base::Environment::current());
    // A reason that would pose as the stack header and stack lines is kept on its own line.
    CrashReport::write("SIGSEGV", "bad\n调用栈：\nx\ny\nz", {"a", "b"}, "dev (0 · 未打包)", folder,
                       recordAt(kRecordStart), environment());
    EXPECT_EQ(DiagnosticExceptions::read(*test::realFileSystem(), folder),
              "时间：2026-03-01T08:15:30Z；版本：dev (0 · 未打包)；异常：SIGSEGV；调用栈行数：2");
}

}  // namespace
}  // namespace velto::core
