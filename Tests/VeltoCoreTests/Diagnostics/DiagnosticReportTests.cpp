#include "VeltoCore/Diagnostics/DiagnosticReport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Diagnostics/CrashReport.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"
#include "VeltoCore/Diagnostics/DiagnosticSystem.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::int64_t kReportStart = 1'772'352'930;  // 2026-03-01T08:15:30Z

DiagnosticEvent::Time reportAt(std::int64_t time) {
    return DiagnosticEvent::Time(seconds(time));
}

// What cannot be set up on this machine: other models, and queries that fail.
class FixedFacts final : public SystemFacts {
public:
    std::string model = "Standard PC (Q35 + ICH9, 2009)";
    bool failMemory = false;
    std::optional<VolumeFacts> volumeFacts = VolumeFacts{"ext4", true, true, true, 123456};

    std::string operatingSystem() const override {
        return "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64";
    }
    std::string hardwareModel() const override { return model; }
    std::string processorBrand() const override { return "AMD EPYC 7763 64-Core Processor"; }
    std::uint64_t physicalMemory() const override {
        if (failMemory) throw std::system_error(EACCES, std::generic_category());
        return 17179869184;
    }
    VolumeFacts volume(const fs::path& root) const override {
        if (!volumeFacts) throw storage::StorageError::io(root.string(), ENOENT);
        return *volumeFacts;
    }
};

class FixedJournal final : public JournalStatusSource {
public:
    std::optional<JournalStatus> status;
    JournalStatus journalStatus(const fs::path& root) override {
        if (!status) throw storage::StorageError::io(root.string(), EIO);
        return *status;
    }
};

class DiagnosticReportTest : public ::testing::Test {
protected:
    DiagnosticReportTest()
        : logs_("VELTO_LOGS", (dir_ / "logs").string()),
          events_(dir_ / "logs",
                  storage::StorageEnvironment(
                      storage::StorageEnvironment::SyncPolicy::real(),
                      [] { return std::chrono::system_clock::time_point(seconds(kReportStart)); },
                      test::realFileSystem())) {}

    DiagnosticReport collect(const std::optional<fs::path>& root) {
        return DiagnosticReport::collect("1.2.3 (45 · abcdef1)", root, journal_, events_,
                                         base::Environment::current(),
                                         *test::realFileSystem(), facts_);
    }

    test::TempDir dir_;
    test::ScopedEnv logs_;
    DiagnosticEvents events_;
    FixedFacts facts_;
    FixedJournal journal_;
};

TEST_F(DiagnosticReportTest, TheWholeReportWithoutALibrary) {
    EXPECT_EQ(collect(std::nullopt).text(),
              "【说明】\n包含版本、系统与卷信息、进度表计数、近期错误码及异常摘要。不包含对话与文件"
              "内容、文件路径、"
              "登录凭据、账号与邮箱。由你自行发送给客服，Velto 不会自动上传。\n\n"
              "【版本】\n1.2.3 (45 · abcdef1)\n\n"
              "【系统】\n系统：Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64\n"
              "机型：Standard PC (Q35 + ICH9, 2009)\nCPU：AMD EPYC 7763 64-Core Processor\n"
              "物理内存（字节）：17179869184\n\n"
              "【库所在的卷】\n没有打开的库\n\n"
              "【进度表】\n没有打开的库\n\n"
              "【近期错误】\n没有近期错误\n\n"
              "【异常记录】\n没有异常记录\n\n"
              "【崩溃报告】\n本版不收集\n");
}

TEST_F(DiagnosticReportTest, TheWholeReportWithALibrary) {
    journal_.status = JournalStatus{{2, 1}, {0, 0}, {14, 3}, reportAt(kReportStart - 60)};
    DiagnosticEvent event{reportAt(kReportStart), DiagnosticArea::account,
                          "VeltoCore.AccountError.quota", "NSURLErrorDomain#-1001",
                          DiagnosticDetail::quota};
    events_.enqueue(event);
    events_.enqueue({reportAt(kReportStart + 1), DiagnosticArea::engine, "turn.timeout", {}, {}});
    CrashReport::write("std::bad_alloc", "out of memory", {"a"}, "1.2.3 (45 · abcdef1)",
                       dir_ / "logs", reportAt(kReportStart),
                       storage::StorageEnvironment::system(test::realFileSystem()));

    const std::string text = collect(dir_.path()).text();
    EXPECT_NE(text.find("【库所在的卷】\n格式：ext4\n位置：本地\n设备：内置\n区分大小写：是\n"
                        "剩余空间（字节）：123456\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("【进度表】\nactive：json=2，corrupt=1\nattention：json=0，corrupt=0\n"
                  "history：json=14，corrupt=3\n最早 active 修改时间：2026-03-01T08:14:30Z\n\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("【近期错误】\n2026-03-01T08:15:30Z account VeltoCore.AccountError.quota "
                        "underlying=NSURLErrorDomain#-1001 detail=quota\n"
                        "2026-03-01T08:15:31Z engine turn.timeout\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("【异常记录】\n时间：2026-03-01T08:15:30Z；版本：1.2.3 (45 · abcdef1)；"
                        "异常：std::bad_alloc；调用栈行数：1\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("out of memory"), std::string::npos);
}

TEST_F(DiagnosticReportTest, FailedSectionsSaySoAndTheOthersStay) {
    facts_.failMemory = true;
    facts_.volumeFacts.reset();
    facts_.model = "Model/With Slash";
    // A folder where the event file should be cannot be read as one.
    fs::create_directories(dir_ / "logs" / DiagnosticFiles::kEventFileName);
    const std::string text = collect(dir_.path()).text();
    EXPECT_NE(text.find("机型：已省略\n"), std::string::npos) << text;
    EXPECT_NE(text.find("物理内存（字节）：读取失败：NSPOSIXErrorDomain#13\n"), std::string::npos);
    EXPECT_NE(text.find("【库所在的卷】\n读取失败：NSCocoaErrorDomain#4\n"), std::string::npos);
    EXPECT_NE(text.find("【进度表】\n读取失败：NSPOSIXErrorDomain#5\n"), std::string::npos);
    EXPECT_NE(text.find("【近期错误】\n读取失败：NSCocoaErrorDomain#256\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("【崩溃报告】\n本版不收集\n"), std::string::npos);
}

TEST_F(DiagnosticReportTest, AGarbageLineInTheEventLogHidesNoOtherEvent) {
    fs::create_directories(dir_ / "logs");
    test::writeFile(
        dir_ / "logs" / DiagnosticFiles::kEventFileName,
        "not "
        "json\n{\"area\":\"engine\",\"code\":\"turn.timeout\",\"t\":\"2026-03-01T08:15:30Z\"}\n");
    EXPECT_NE(collect(std::nullopt)
                  .text()
                  .find("【近期错误】\n2026-03-01T08:15:30Z engine turn.timeout\n"),
              std::string::npos);
}

TEST(DiagnosticSystemTest, HardwareValuesOfUnexpectedFormAreOmitted) {
    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"MacBookPro18,3", "MacBookPro18,3"},
        {"Standard PC (Q35 + ICH9, 2009)", "Standard PC (Q35 + ICH9, 2009)"},
        {std::string("Model\0junk", 10), "Model"},
        {"a/b", "已省略"},
        {"型号", "已省略"},
        {"bad\xff", "已省略"},
        {"", "已省略"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), "已省略"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticSystem::checkedValue(c.raw), c.shown) << c.raw;
}

TEST(DiagnosticSystemTest, UnknownVolumeFactsAreOmitted) {
    FixedFacts facts;
    facts.volumeFacts = VolumeFacts{std::nullopt, false, false, false, std::nullopt};
    EXPECT_EQ(DiagnosticSystem::volume(facts, "/x"),
              "格式：已省略\n位置：网络\n设备：外置\n区分大小写：否\n剩余空间（字节）：已省略");
    facts.volumeFacts = VolumeFacts{};
    EXPECT_EQ(
        DiagnosticSystem::volume(facts, "/x"),
        "格式：已省略\n位置：已省略\n设备：已省略\n区分大小写：已省略\n剩余空间（字节）：已省略");
}

TEST(DiagnosticReportAssemblyTest, BodiesAreRedactedHeadingsAreNot) {
    test::ScopedEnv home("HOME", "/home/someone");
    const DiagnosticReport report({
        {"说明/a/b", "token=abc123 and mail me@example.com."},
        {"路径", "see /home/someone/Documents/lib/file.txt now"},
        {"版本", "1.2.3 (45 · 0123456789abcdef0123456789abcdef01234567)"},
    });
    EXPECT_EQ(report.text(),
              "【说明/a/b】\n<令牌> and mail <邮箱>.\n\n"
              "【路径】\nsee <路径>\n\n"
              "【版本】\n1.2.3 (45 · <令牌>)\n");
}

// Text that no redaction rule matches, `bytes` long.
std::string filler(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes)
        text += "ab ";
    text.resize(bytes);
    return text;
}

std::size_t bytesOf(const std::vector<DiagnosticReport::Section>& sections) {
    std::size_t total = 0;
    for (const auto& [heading, body] : sections)
        total += heading.size() + body.size() + 8;
    return total - 1;
}

TEST(DiagnosticReportAssemblyTest, TheLastBodyIsCutFirstAndTheTextFits) {
    const std::string body = filler(400'000);
    std::vector<DiagnosticReport::Section> sections{
        {"一", filler(300'000)}, {"二", "中 " + body}, {"三", "中 " + body}};
    ASSERT_GT(bytesOf(sections), DiagnosticReport::kMaximumBytes);
    const DiagnosticReport report(sections);
    const std::string& text = report.text();
    EXPECT_EQ(text.size(), DiagnosticReport::kMaximumBytes);
    EXPECT_TRUE(text.ends_with("\n已截短\n"));
    // The first two bodies are whole.
    EXPECT_NE(text.find("【二】\n中 " + body + "\n\n【三】\n中 "), std::string::npos);
}

TEST(DiagnosticReportAssemblyTest, ATooShortLastBodyLeavesOnlyTheMarkerAndTheOneBeforeIsCut) {
    std::vector<DiagnosticReport::Section> sections{{"一", filler(1'200'000)}, {"二", "中文"}};
    const DiagnosticReport report(sections);
    const std::string& text = report.text();
    EXPECT_LE(text.size(), DiagnosticReport::kMaximumBytes);
    EXPECT_TRUE(text.ends_with("\n\n【二】\n\n已截短\n")) << text.substr(text.size() - 40);
    EXPECT_NE(text.find("\n已截短\n\n【二】"), std::string::npos);
}

TEST(DiagnosticReportAssemblyTest, CutsKeepWholeCharacters) {
    // Three-byte characters: the budget falls inside one of them.
    std::vector<DiagnosticReport::Section> sections{{"一", std::string(" ") + [] {
                                                         std::string s;
                                                         for (int i = 0; i < 340'000; ++i)
                                                             s += "中";
                                                         return s;
                                                     }()}};
    const DiagnosticReport report(sections);
    const std::string& text = report.text();
    EXPECT_LE(text.size(), DiagnosticReport::kMaximumBytes);
    EXPECT_GE(text.size(), DiagnosticReport::kMaximumBytes - 2);
    EXPECT_TRUE(text.ends_with("中\n已截短\n"));
}

TEST(DiagnosticReportAssemblyTest, WriteReplacesTheFile) {
    test::TempDir dir;
    test::writeFile(dir / "report.txt", "old");
    const DiagnosticReport report(std::vector<DiagnosticReport::Section>{{"一", "x"}});
    report.write(dir / "report.txt", storage::StorageEnvironment::system(test::realFileSystem()));
    EXPECT_EQ(test::readFile(dir / "report.txt"), "【一】\nx\n");
    EXPECT_ANY_THROW(report.write(dir / "missing" / "report.txt",
                                  storage::StorageEnvironment::system(test::realFileSystem())));
}

TEST(JournalStatusTest, CountsOfARealJournal) {
    test::TempDir dir;
    const fs::path journal = dir / "journal";
    test::writeFile(journal / "active" / "a.json", "{}");
    test::writeFile(journal / "active" / "b.json", "{}");
    test::writeFile(journal / "active" / "c.corrupt", "x");
    test::writeFile(journal / "active" / "d.tmp", "x");
    test::writeFile(journal / "history" / "e.json", "{}");
    test::writeFile(journal / "history" / ".json", "{}");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(journal / "active" / "b.json", old);
    const JournalStatus status = JournalStatus::read(*test::realFileSystem(), journal);
    EXPECT_EQ(status.active, (JournalStatus::Counts{2, 1}));
    EXPECT_EQ(status.attention, (JournalStatus::Counts{0, 0}));
    EXPECT_EQ(status.history, (JournalStatus::Counts{1, 0}));
    ASSERT_TRUE(status.oldestActiveModification.has_value());
    const auto expected = fs::file_time_type::clock::to_sys(old);
    EXPECT_LT(std::chrono::abs(*status.oldestActiveModification - expected), seconds(1));

    EXPECT_EQ(
        DiagnosticReport::renderJournal(JournalStatus::read(*test::realFileSystem(), dir / "none")),
        "active：json=0，corrupt=0\nattention：json=0，corrupt=0\nhistory：json=0，corrupt=0\n"
        "最早 active 修改时间：没有");
}

// The cap is one million bytes, not a mebibyte: a text of exactly that size stays whole, one
// byte more cuts the last body back to exactly the cap.
TEST(DiagnosticReportAssemblyTest, TheCapIsOneMillionBytesExactly) {
    // "【一】\n" and the final line feed are 11 bytes around the body.
    const DiagnosticReport fits(
        std::vector<DiagnosticReport::Section>{{"一", filler(1'000'000 - 11)}});
    EXPECT_EQ(fits.text().size(), 1'000'000u);
    EXPECT_EQ(fits.text().find("已截短"), std::string::npos);

    const std::string body = filler(1'000'000 - 10);
    const DiagnosticReport over(std::vector<DiagnosticReport::Section>{{"一", body}});
    EXPECT_EQ(over.text().size(), 1'000'000u);
    // The body loses the byte too many and the 10 bytes of the marker.
    EXPECT_EQ(over.text(), "【一】\n" + body.substr(0, body.size() - 11) + "\n已截短\n");
}

}  // namespace
}  // namespace velto::core
