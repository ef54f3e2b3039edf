#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/Package/LibraryHealthStorage.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

PlanTime at(const char* iso) {
    return base::Iso8601::parse(iso, {.allowOffset = true}).value();
}

PathDiagnostic finding(std::string file, std::int64_t line, std::string text, std::string reason) {
    return PathDiagnostic{std::move(file), line, std::move(text), std::move(reason)};
}

LibraryHealthReport reportAt(const char* iso) {
    LibraryHealthReport report;
    report.summary.checkedAt = at(iso);
    report.summary.reportFile = LibraryHealthReport::reportFileName(report.summary.checkedAt);
    return report;
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

class LibraryHealthStorageTest : public ::testing::Test {
protected:
    test::TempDir temp;
    fs::path folder = temp / "libraries/0123456789abcdef/diagnostics";
    LibraryHealthStorage storage{folder,
                                 storage::StorageEnvironment::system(test::realFileSystem())};
};

TEST_F(LibraryHealthStorageTest, SavesPrettySortedFilesAndReadsTheLatestBack) {
    LibraryHealthReport report = reportAt("2025-03-04T23:00:00Z");
    report.summary.files = 12;
    report.summary.historyRetentionOK = false;
    report.summary.aiRunEvents = std::map<std::string, std::int64_t>{{"denied", 2}};
    report.dangling.push_back(
        {finding("笔记/a.md", 3, "../图/b.png", "目标不见了"), "/lib/图/b.png", false});
    report.residuals.push_back(finding("a.md", 1, "old/x", "旧路径"));
    storage.save(report);

    EXPECT_EQ(names(folder), (std::set<std::string>{"health-2025-03-04.json", "summary.json"}));
    const std::string summary = test::readFile(folder / "summary.json");
    EXPECT_EQ(summary,
              "{\n"
              "  \"active\" : 0,\n"
              "  \"aiRunEvents\" : {\n"
              "    \"denied\" : 2\n"
              "  },\n"
              "  \"attention\" : 0,\n"
              "  \"checkedAt\" : \"2025-03-04T23:00:00Z\",\n"
              "  \"errors\" : 0,\n"
              "  \"failedFixups\" : 0,\n"
              "  \"files\" : 12,\n"
              "  \"history\" : 0,\n"
              "  \"historyRetentionOK\" : false,\n"
              "  \"missingReferences\" : 0,\n"
              "  \"pendingFixups\" : 0,\n"
              "  \"rebuiltFiles\" : 0,\n"
              "  \"recoverableReferences\" : 0,\n"
              "  \"repairsLast7Days\" : 0,\n"
              "  \"reportFile\" : \"health-2025-03-04.json\",\n"
              "  \"residuals\" : 0,\n"
              "  \"sampledFiles\" : 0,\n"
              "  \"skippedFixups\" : 0,\n"
              "  \"unresolved\" : 0\n"
              "}");
    const std::string full = test::readFile(folder / "health-2025-03-04.json");
    // Slashes stay as they are, non-ASCII raw.
    EXPECT_NE(full.find("\"text\" : \"../图/b.png\""), std::string::npos) << full;
    EXPECT_NE(full.find("\"target\" : \"/lib/图/b.png\""), std::string::npos) << full;

    struct stat info {};
    ASSERT_EQ(::stat((folder / "summary.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_EQ(storage.latest(), report);
}

TEST_F(LibraryHealthStorageTest, NamesReportsByTheUtcDayAndKeepsOnePerDay) {
    // 07:00 in a zone eight hours east of UTC is still the previous day in UTC.
    EXPECT_EQ(LibraryHealthReport::reportFileName(at("2025-03-05T07:00:00+08:00")),
              "health-2025-03-04.json");
    LibraryHealthReport morning = reportAt("2025-03-04T01:00:00Z");
    LibraryHealthReport evening = reportAt("2025-03-04T22:00:00Z");
    evening.summary.files = 7;
    storage.save(morning);
    storage.save(evening);
    EXPECT_EQ(names(folder), (std::set<std::string>{"health-2025-03-04.json", "summary.json"}));
    EXPECT_EQ(storage.latest()->summary.files, 7);
}

TEST_F(LibraryHealthStorageTest, KeepsThirtyDaysAndNeverPrunesOtherFiles) {
    const std::set<std::string> others{"summary.json", "residuals.json", "cleanup.json",
                                       "health-2025-01-01.json.tmp", "healthy.json"};
    for (const std::string& name : others)
        test::writeFile(folder / name, "{}");
    // Thirty days of January and February already stored.
    for (int day = 0; day < 30; ++day) {
        const auto time = at("2025-01-10T12:00:00Z") + std::chrono::days(day);
        test::writeFile(folder / LibraryHealthReport::reportFileName(time), "{}");
    }
    storage.save(reportAt("2025-03-01T12:00:00Z"));
    std::set<std::string> listed = names(folder);
    EXPECT_FALSE(listed.contains("health-2025-01-10.json"));
    EXPECT_TRUE(listed.contains("health-2025-01-11.json"));
    EXPECT_TRUE(listed.contains("health-2025-03-01.json"));
    for (const std::string& name : others)
        EXPECT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(listed.size(), others.size() + 30);

    // With thirty or fewer reports nothing goes.
    storage.save(reportAt("2025-03-01T13:00:00Z"));
    EXPECT_EQ(names(folder).size(), others.size() + 30);
}

TEST_F(LibraryHealthStorageTest, AClockSetBackNeverPrunesTheReportJustWritten) {
    for (int day = 0; day < 30; ++day) {
        test::writeFile(folder / LibraryHealthReport::reportFileName(at("2030-01-01T00:00:00Z") +
                                                                     std::chrono::days(day)),
                        "{}");
    }
    const LibraryHealthReport report = reportAt("2025-06-01T08:00:00Z");
    storage.save(report);
    EXPECT_TRUE(fs::exists(folder / "health-2025-06-01.json"));
    EXPECT_EQ(storage.latest(), report);
}

TEST_F(LibraryHealthStorageTest, ReadingBackRefusesWhatTheSummaryCannotLeadTo) {
    EXPECT_EQ(storage.latest(), std::nullopt);

    storage.save(reportAt("2025-03-04T05:06:07Z"));
    const std::string good = test::readFile(folder / "summary.json");
    auto withSummary = [&](std::string text) { test::writeFile(folder / "summary.json", text); };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };

    // A summary may only name its own day's report.
    for (const std::string name : {"../other.json", "health-2025-03-03.json", "summary.json"}) {
        withSummary(replaced("\"health-2025-03-04.json\"", "\"" + name + "\""));
        try {
            (void)storage.latest();
            ADD_FAILURE() << name;
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord) << name;
        }
    }
    // A missing required key, a fractional time: unreadable.
    withSummary(replaced("  \"errors\" : 0,\n", ""));
    EXPECT_THROW((void)storage.latest(), DecodingError);
    withSummary(replaced("05:06:07Z", "05:06:07.5Z"));
    EXPECT_THROW((void)storage.latest(), DecodingError);
    // Unknown keys are ignored and the absent event counts stay absent.
    withSummary(replaced("\"active\" : 0,", "\"active\" : 0, \"later\" : [1],"));
    ASSERT_TRUE(storage.latest().has_value());
    EXPECT_EQ(storage.latest()->summary.aiRunEvents, std::nullopt);
    // The report the summary names must be there.
    fs::remove(folder / "health-2025-03-04.json");
    EXPECT_ANY_THROW((void)storage.latest());
}

TEST_F(LibraryHealthStorageTest, WritesNothingThroughASymbolicLink) {
    test::TempDir elsewhere;
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(elsewhere.path(), folder);
    EXPECT_THROW(storage.save(reportAt("2025-03-04T05:06:07Z")), JournalError);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_THROW((void)storage.latest(), JournalError);
}

TEST_F(LibraryHealthStorageTest, WritesAListOfFindings) {
    storage.write(std::vector<PathDiagnostic>{finding("a.md", 2, "x", "y")},
                  LibraryHealthStorage::residualsName);
    EXPECT_EQ(test::readFile(folder / "residuals.json"),
              "[\n"
              "  {\n"
              "    \"file\" : \"a.md\",\n"
              "    \"line\" : 2,\n"
              "    \"reason\" : \"y\",\n"
              "    \"text\" : \"x\"\n"
              "  }\n"
              "]");
}

TEST(PathDiagnostic, KeepsOneFindingPerLocationWhateverTheOrder) {
    const std::vector<PathDiagnostic> input{
        finding("a.md", 3, "b", "x"), finding("a.md", 3, "a", "y"), finding("a.md", 1, "z", "z")};
    const std::vector<PathDiagnostic> expected{finding("a.md", 1, "z", "z"),
                                               finding("a.md", 3, "a", "y")};
    EXPECT_EQ(PathDiagnostic::uniqueLocations(input), expected);
    EXPECT_EQ(PathDiagnostic::uniqueLocations({input.rbegin(), input.rend()}), expected);
    EXPECT_TRUE(PathDiagnostic::uniqueLocations({}).empty());
    // One file in two Unicode spellings is one place.
    EXPECT_EQ(PathDiagnostic::uniqueLocations(
                  {finding("caf\xC3\xA9.md", 1, "b", "r"), finding("cafe\xCC\x81.md", 1, "a", "r")})
                  .size(),
              1u);
}

// A check a moment before midnight UTC belongs to that day, and its time is stored in whole
// seconds, so that the summary read back still names the report it was written with.
TEST_F(LibraryHealthStorageTest, AFractionalCheckTimeKeepsItsDayAndIsWrittenInWholeSeconds) {
    LibraryHealthReport report;
    report.summary.checkedAt = at("2025-03-04T23:59:59Z") + std::chrono::milliseconds(999);
    report.summary.reportFile = LibraryHealthReport::reportFileName(report.summary.checkedAt);
    EXPECT_EQ(report.summary.reportFile, "health-2025-03-04.json");
    storage.save(report);
    EXPECT_EQ(names(folder), (std::set<std::string>{"health-2025-03-04.json", "summary.json"}));
    EXPECT_NE(
        test::readFile(folder / "summary.json").find("\"checkedAt\" : \"2025-03-04T23:59:59Z\""),
        std::string::npos);
    const auto read = storage.latest();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->summary.checkedAt, at("2025-03-04T23:59:59Z"));
    EXPECT_EQ(read->summary.reportFile, "health-2025-03-04.json");
}

}  // namespace
}  // namespace velto::core
