#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Conversation/JunkSweep.hpp"
#include "VeltoCore/Conversation/SessionRecord.hpp"

namespace velto::core::junksweeptest {

namespace fs = std::filesystem;
using Kind = SessionEvent::Kind;

std::string line(const std::string& event) {
    return R"({"event":)" + event + R"(,"time":"2026-01-02T03:04:05Z"})";
}

TEST(JunkSweepEventsTest, EachLineIsOneEntryAndAnyBadLineMakesTheLogUnjudgeable) {
    struct Case {
        std::string jsonl;
        std::optional<std::vector<Kind>> kinds;
    };
    const std::string text = line(R"({"assistantText":{"_0":"hi"}})");
    const std::vector<Case> cases{
        {"", std::vector<Kind>{}},
        {text + "\n", std::vector<Kind>{Kind::assistantText}},
        {"\n \r\n" + text + "\n\n" + text,
         std::vector<Kind>{Kind::assistantText, Kind::assistantText}},
        {text + "\n\t\n", std::nullopt},
        {text + "\n{\n", std::nullopt},
        {line(R"({"user":{"attachments":[],"text":"x"},"later":{}})"),
         std::vector<Kind>{Kind::user}},
        {line(R"({"user":{"text":"x"}})"), std::nullopt},
        {line(R"({"presetSubmitted":{"extra":1}})"), std::vector<Kind>{Kind::presetSubmitted}},
        {line(R"({"presetSubmitted":1})"), std::nullopt},
        {line(R"({"step":{"id":"a","name":"b","summary":"c","ok":null}})"),
         std::vector<Kind>{Kind::step}},
        {line(R"({"step":{"id":"a","name":"b","summary":"c","ok":"yes"}})"), std::nullopt},
        {line(R"({"later":{}})"), std::nullopt},
        {line(R"({"notice":{"_0":"a"},"error":{"_0":"b"}})"), std::nullopt},
        {line(R"({"status":{"_0":"sleeping"}})"), std::nullopt},
        {line(R"({"file":{"_0":"file:///a/b%20c.md"}})"), std::vector<Kind>{Kind::file}},
        {R"({"event":{"notice":{"_0":"a"}},"time":"2026-01-02T03:04:05.250Z"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jsonl);
        const auto events = JunkSweep::events(c.jsonl);
        ASSERT_EQ(events.has_value(), c.kinds.has_value());
        if (!events) continue;
        std::vector<Kind> kinds;
        for (const auto& event : *events)
            kinds.push_back(event.kind);
        EXPECT_EQ(kinds, *c.kinds);
    }
}

TEST(JunkSweepEventsTest, OnlyAssistantTextsStatusesAndNoticesAreTheApplicationsOwnWords) {
    EXPECT_TRUE(JunkSweep::onlyVeltoWords({}));
    EXPECT_TRUE(JunkSweep::onlyVeltoWords({{Kind::assistantText}, {Kind::status}, {Kind::notice}}));
    for (Kind other : {Kind::user, Kind::assistantPartial, Kind::step, Kind::file, Kind::options,
                       Kind::image, Kind::error, Kind::card, Kind::presetSubmitted}) {
        EXPECT_FALSE(JunkSweep::onlyVeltoWords({{Kind::assistantText}, {other}}));
    }
}

TEST(JunkSweepEventsTest, TheTwoKindsOfMentionMatchByNameOrWholePath) {
    JunkSweep::Keep keep;
    keep.references = {"open: 白板-1.html", "/a/b/c"};
    EXPECT_TRUE(keep.mentions("/x/白板-1.html"));
    EXPECT_TRUE(keep.mentions("/a/b/c"));
    EXPECT_FALSE(keep.mentions("/x/白板-2.html"));
}

TEST(JunkSweepHoldsNothingTest, OnlyEmptyFoldersAndDSStoreHoldNothingUnlessAFileIsAllowed) {
    velto::test::TempDir temp;
    auto& files = *velto::test::realFileSystem();
    const fs::path folder = temp / "f";
    EXPECT_TRUE(JunkSweep::holdsNothing(files, folder));
    fs::create_directories(folder / "a" / "b");
    velto::test::writeFile(folder / ".DS_Store", "x");
    velto::test::writeFile(folder / "a" / ".DS_Store", "x");
    EXPECT_TRUE(JunkSweep::holdsNothing(files, folder));
    velto::test::writeFile(folder / "a" / "b" / "note", "x");
    EXPECT_FALSE(JunkSweep::holdsNothing(files, folder));
    EXPECT_TRUE(JunkSweep::holdsNothing(
        files, folder, [](const fs::path& url) { return url.filename() == "note"; }));
    fs::remove(folder / "a" / "b" / "note");
    velto::test::writeFile(folder / ".hidden", "x");
    EXPECT_FALSE(JunkSweep::holdsNothing(files, folder));
    fs::remove(folder / ".hidden");
    fs::create_directory_symlink(temp.path(), folder / "a" / "link");
    EXPECT_FALSE(JunkSweep::holdsNothing(files, folder, [](const fs::path&) { return true; }));
    fs::remove(folder / "a" / "link");
    EXPECT_TRUE(JunkSweep::holdsNothing(files, folder));
    // A folder that is a link holds what the sweep must not judge.
    fs::create_directory_symlink(folder, temp / "alias");
    EXPECT_FALSE(JunkSweep::holdsNothing(files, temp / "alias"));
}

TEST(JunkSweepHoldsNothingTest, AFolderThatCannotBeListedHoldsSomething) {
    velto::test::TempDir temp;
    const fs::path folder = temp / "closed";
    fs::create_directories(folder);
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0);
    const int code = velto::test::runUnprivileged(
        [&] { return JunkSweep::holdsNothing(*velto::test::realFileSystem(), folder) ? 1 : 0; });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(code, 0);
}

TEST(JunkSweepReportTest, AReportNeedsEveryKeyAndKnownKinds) {
    const auto decode = [](const std::string& text) {
        return JunkSweep::Report::decode(base::JsonReader::parse(text));
    };
    const JunkSweep::Report report = decode(
        R"({"at":"2026-01-02T03:04:05Z","errors":["e"],"removed":[{"kind":"emptyHistory","path":"/p","reason":"r"}]})");
    EXPECT_EQ(report.removed.at(0).kind, JunkSweep::Kind::emptyHistory);
    EXPECT_EQ(JunkSweep::Report::decode(report.json()), report);
    for (
        const char* damaged :
        {R"({"at":"2026-01-02T03:04:05Z","removed":[]})",
         R"({"at":"2026-01-02T03:04:05Z","errors":[],"removed":[{"kind":"other","path":"/p","reason":"r"}]})",
         R"({"at":"yesterday","errors":[],"removed":[]})",
         R"({"at":"2026-01-02T03:04:05Z","errors":[],"removed":[{"kind":"blankBoard","path":"/p"}]})"}) {
        EXPECT_THROW(decode(damaged), base::JsonError) << damaged;
    }
}

TEST(SessionRecordTest, ARecordDecodesWithEveryRequiredMemberAndValidValues) {
    const std::string base =
        R"("createdAt":"2026-01-02T03:04:05Z","id":"6f0d3b9e-6e4b-4c8e-9d51-0a7f4e1c2b3d","kind":"new","status":"done","title":"t","updatedAt":"2026-01-02T03:04:06Z","workingDirectory":"file:///lib/.velto/inbox/A%20B/")";
    const SessionRecord record =
        SessionRecord::fromBytes("{" + base + R"(,"historyEligible":false,"unknown":1})" + "\n");
    EXPECT_EQ(record.workingDirectory, fs::path("/lib/.velto/inbox/A B"));
    EXPECT_EQ(record.historyEligible, false);
    EXPECT_EQ(record.kind, SessionKind::new_);
    for (const std::string& damaged :
         {std::string(R"({"id":"6f0d3b9e-6e4b-4c8e-9d51-0a7f4e1c2b3d"})"),
          "{" + base + R"(,"bubbleID":"A"})", "{" + base + R"(,"bubbleUUID":"nope"})",
          "{" + base + R"(,"historyEligible":"yes"})"}) {
        EXPECT_THROW(SessionRecord::fromBytes(damaged), base::JsonError) << damaged;
    }
    std::string otherKind = "{" + base + "}";
    otherKind.replace(otherKind.find("\"new\""), 5, "\"old\"");
    EXPECT_THROW(SessionRecord::fromBytes(otherKind), base::JsonError);
}

}  // namespace velto::core::junksweeptest
