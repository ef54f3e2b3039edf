#include "VeltoCore/Journal/PathFixupTicket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core::fixupticketformat {
namespace {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;
using Status = Candidate::Status;
using namespace std::chrono_literals;

PlanTime at(std::string_view iso) {
    return *base::Iso8601::parse(iso, base::Iso8601Options{.allowFraction = true});
}

// A ticket some passes have advanced, as another writer may have left it: slashes escaped,
// keys unsorted, a key the format does not know.
constexpr std::string_view kAdvanced =
    R"({"recordID":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","createdAt":"2026-01-02T03:04:05Z",)"
    R"("status":"unresolved","pairs":[{"uuid":"U1","oldPath":"收件箱\/A","newPath":"项目\/A",)"
    R"("oldAbsolute":["\/lib\/收件箱\/A"],"newAbsolute":["\/lib\/项目\/A"],)"
    R"("scopes":["\/lib\/项目\/A","\/store\/u1"]}],)"
    R"("candidates":[{"path":"\/lib\/a.md","status":"fixed","attempts":1,"recordID":"R2",)"
    R"("fixedAt":789091200,"repairs":[{"id":"R1","at":789015845.5},{"id":"R2","at":789091200}],)"
    R"("owner":"O","sourceBase":"\/lib\/项目\/A"},)"
    R"({"path":"\/lib\/b.md","status":"unresolved","attempts":0,"unresolved":["\/lib\/收件箱\/A\/x","~\/y"]},)"
    R"({"path":"\/lib\/c.md","status":"failed","attempts":3,"failure":"磁盘已满"}],)"
    R"("finishedAt":"2026-01-03T00:00:00Z","incremental":false,"verificationPass":1,)"
    R"("verifiedAt":"2026-01-03T00:00:00Z",)"
    R"("residuals":[{"file":"\/lib\/b.md","line":2,"text":"\/lib\/收件箱\/A\/x","reason":"旧路径仍在"}],)"
    R"("unknown":{"kept":false}})";

// The same ticket as every later write leaves it.
constexpr std::string_view kRewritten = R"({
  "candidates" : [
    {
      "attempts" : 1,
      "fixedAt" : 789091200,
      "owner" : "O",
      "path" : "/lib/a.md",
      "recordID" : "R2",
      "repairs" : [
        {
          "at" : 789015845.5,
          "id" : "R1"
        },
        {
          "at" : 789091200,
          "id" : "R2"
        }
      ],
      "sourceBase" : "/lib/项目/A",
      "status" : "fixed"
    },
    {
      "attempts" : 0,
      "path" : "/lib/b.md",
      "status" : "unresolved",
      "unresolved" : [
        "/lib/收件箱/A/x",
        "~/y"
      ]
    },
    {
      "attempts" : 3,
      "failure" : "磁盘已满",
      "path" : "/lib/c.md",
      "status" : "failed"
    }
  ],
  "createdAt" : "2026-01-02T03:04:05Z",
  "finishedAt" : "2026-01-03T00:00:00Z",
  "incremental" : false,
  "pairs" : [
    {
      "newAbsolute" : [
        "/lib/项目/A"
      ],
      "newPath" : "项目/A",
      "oldAbsolute" : [
        "/lib/收件箱/A"
      ],
      "oldPath" : "收件箱/A",
      "scopes" : [
        "/lib/项目/A",
        "/store/u1"
      ],
      "uuid" : "U1"
    }
  ],
  "recordID" : "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
  "residuals" : [
    {
      "file" : "/lib/b.md",
      "line" : 2,
      "reason" : "旧路径仍在",
      "text" : "/lib/收件箱/A/x"
    }
  ],
  "status" : "unresolved",
  "verificationPass" : 1,
  "verifiedAt" : "2026-01-03T00:00:00Z"
})";

TEST(PathFixupTicketTest, AnAdvancedTicketReadsWhole) {
    const PathFixupTicket ticket = PathFixupTicket::decoded(kAdvanced);
    EXPECT_EQ(ticket.recordID, "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(ticket.createdAt, "2026-01-02T03:04:05Z");
    EXPECT_EQ(ticket.creationTime(), at("2026-01-02T03:04:05Z"));
    EXPECT_EQ(ticket.status, PathFixupTicket::unresolved);
    ASSERT_EQ(ticket.pairs.size(), 1u);
    EXPECT_EQ(ticket.pairs[0].oldAbsolute, std::vector<std::string>{"/lib/收件箱/A"});
    EXPECT_EQ(ticket.pairs[0].scopes, (std::vector<std::string>{"/lib/项目/A", "/store/u1"}));
    ASSERT_TRUE(ticket.candidates);
    ASSERT_EQ(ticket.candidates->size(), 3u);

    Candidate fixed;
    fixed.path = "/lib/a.md";
    fixed.status = Status::fixed;
    fixed.attempts = 1;
    fixed.recordID = "R2";
    fixed.fixedAt = at("2026-01-03T00:00:00Z");
    fixed.owner = "O";
    fixed.sourceBase = "/lib/项目/A";
    fixed.repairs = {{"R1", at("2026-01-02T03:04:05.5Z")}, {"R2", at("2026-01-03T00:00:00Z")}};
    EXPECT_EQ(ticket.candidates->at(0), fixed);
    EXPECT_EQ(ticket.candidates->at(1).unresolved,
              (std::vector<std::string>{"/lib/收件箱/A/x", "~/y"}));
    EXPECT_EQ(ticket.candidates->at(2).failure, "磁盘已满");

    EXPECT_EQ(ticket.finishedAt, "2026-01-03T00:00:00Z");
    EXPECT_EQ(ticket.incremental, false);
    EXPECT_FALSE(ticket.isIncremental());
    EXPECT_EQ(ticket.verificationPass, 1);
    EXPECT_EQ(ticket.verifiedAt, "2026-01-03T00:00:00Z");
    ASSERT_TRUE(ticket.residuals);
    EXPECT_EQ(ticket.residuals->at(0),
              (PathDiagnostic{"/lib/b.md", 2, "/lib/收件箱/A/x", "旧路径仍在"}));
}

TEST(PathFixupTicketTest, ARewriteIsPrettySortedWithSlashesAsTheyAreAndNoUnknownKeys) {
    const PathFixupTicket ticket = PathFixupTicket::decoded(kAdvanced);
    EXPECT_EQ(ticket.encoded(), kRewritten);
    // What a rewrite writes reads back to the same bytes.
    EXPECT_EQ(PathFixupTicket::decoded(kRewritten).encoded(), kRewritten);
}

TEST(PathFixupTicketTest, CandidatesThatAreNullOrMissingAreNotComputedAndStayOut) {
    for (const char* text : {
             R"({"recordID":"R","createdAt":"2026-01-02T03:04:05Z","status":"pending",)"
             R"("pairs":[],"candidates":null})",
             R"({"recordID":"R","createdAt":"2026-01-02T03:04:05Z","status":"pending","pairs":[]})",
         }) {
        const PathFixupTicket ticket = PathFixupTicket::decoded(text);
        EXPECT_FALSE(ticket.candidates) << text;
        EXPECT_EQ(ticket.encoded(),
                  "{\n  \"createdAt\" : \"2026-01-02T03:04:05Z\",\n"
                  "  \"pairs\" : [],\n  \"recordID\" : \"R\",\n"
                  "  \"status\" : \"pending\"\n}");
    }
}

TEST(PathFixupTicketTest, TicketTimesAreWholeSecondsInUtcAndCandidateTimesSecondsSince2001) {
    // Ticket level: text, whole seconds, "Z"; an offset is read, a fraction is not.
    EXPECT_EQ(PathFixupTicket::timeText(at("2026-12-17T07:08:09.75Z")), "2026-12-17T07:08:09Z");
    EXPECT_EQ(PathFixupTicket::parseTime("2026-12-17T15:08:09+08:00"), at("2026-12-17T07:08:09Z"));
    EXPECT_FALSE(PathFixupTicket::parseTime("2026-12-17T07:08:09.5Z"));
    EXPECT_FALSE(PathFixupTicket::parseTime("yesterday"));

    // Candidate level: a number of seconds since 2001-01-01T00:00:00Z, fraction included.
    Candidate candidate;
    candidate.path = "/p";
    candidate.fixedAt = at("2001-01-01T00:00:10.25Z");
    PathFixupTicket ticket;
    ticket.recordID = "R";
    ticket.createdAt = "2026-01-02T03:04:05Z";
    ticket.status = "pending";
    ticket.candidates = {candidate};
    const std::string text = ticket.encoded();
    EXPECT_NE(text.find("\"fixedAt\" : 10.25,"), std::string::npos) << text;
    EXPECT_EQ(PathFixupTicket::decoded(text).candidates->at(0).fixedAt, candidate.fixedAt);
}

TEST(PathFixupTicketTest, WhatIsNoTicketFailsToDecodeAsAWhole) {
    const std::string head = R"({"recordID":"R","createdAt":"2026-01-02T03:04:05Z","status":"s",)";
    struct Case {
        const char* name;
        std::string text;
        DecodingError::Kind kind;
    } cases[] = {
        {"not JSON", "{", DecodingError::Kind::dataCorrupted},
        {"not an object", "[]", DecodingError::Kind::typeMismatch},
        {"no pairs", head + R"("candidates":[]})", DecodingError::Kind::keyNotFound},
        {"null pairs", head + R"("pairs":null})", DecodingError::Kind::valueNotFound},
        {"record id a number",
         R"({"recordID":1,"createdAt":"2026-01-02T03:04:05Z","status":"s","pairs":[]})",
         DecodingError::Kind::typeMismatch},
        {"a pair without scopes",
         head + R"("pairs":[{"uuid":"U","oldPath":"a","newPath":"b","oldAbsolute":[],)"
                R"("newAbsolute":[]}]})",
         DecodingError::Kind::keyNotFound},
        {"an unknown candidate status",
         head + R"("pairs":[],"candidates":[{"path":"/p","status":"odd","attempts":0}]})",
         DecodingError::Kind::dataCorrupted},
        {"attempts as text",
         head + R"("pairs":[],"candidates":[{"path":"/p","status":"fixed","attempts":"1"}]})",
         DecodingError::Kind::typeMismatch},
        {"a candidate date as text",
         head + R"("pairs":[],"candidates":[{"path":"/p","status":"fixed","attempts":1,)"
                R"("fixedAt":"2026-01-02T03:04:05Z"}]})",
         DecodingError::Kind::typeMismatch},
        {"incremental as text", head + R"("pairs":[],"incremental":"yes"})",
         DecodingError::Kind::typeMismatch},
        {"a residual without reason",
         head + R"("pairs":[],"residuals":[{"file":"/f","line":1,"text":"t"}]})",
         DecodingError::Kind::keyNotFound},
    };
    for (const Case& c : cases) {
        const auto error =
            velto::test::errorOf<DecodingError>([&] { (void)PathFixupTicket::decoded(c.text); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), c.kind) << c.name;
    }
    // A creation time that is no time decodes (the field is text) but cannot be ordered.
    const PathFixupTicket undated = PathFixupTicket::decoded(
        R"({"recordID":"R","createdAt":"yesterday","status":"s","pairs":[]})");
    EXPECT_THROW((void)undated.creationTime(), DecodingError);
}

Candidate candidateOf(Status status, std::vector<std::string> unresolved = {}) {
    Candidate candidate;
    candidate.path = "/p";
    candidate.status = status;
    if (!unresolved.empty()) candidate.unresolved = std::move(unresolved);
    return candidate;
}

TEST(PathFixupTicketTest, SettlingFollowsTheCandidatesAndKeepsTheFirstFinish) {
    const PlanTime first = at("2026-03-01T08:30:05.9Z");
    struct Case {
        const char* name;
        std::optional<std::vector<Candidate>> candidates;
        std::string_view status;
        bool finished;
    } cases[] = {
        {"a pending one among fixed ones",
         std::vector{candidateOf(Status::fixed), candidateOf(Status::pending)},
         PathFixupTicket::pending, false},
        {"only unchanged, skipped and failed",
         std::vector{candidateOf(Status::unchanged), candidateOf(Status::skipped),
                     candidateOf(Status::failed)},
         PathFixupTicket::done, true},
        {"one unresolved among them",
         std::vector{candidateOf(Status::skipped), candidateOf(Status::unresolved)},
         PathFixupTicket::unresolved, true},
        {"no candidates", std::nullopt, PathFixupTicket::done, true},
        {"an empty list", std::vector<Candidate>{}, PathFixupTicket::done, true},
    };
    for (const Case& c : cases) {
        PathFixupTicket ticket;
        ticket.status = PathFixupTicket::residual;
        ticket.candidates = c.candidates;
        ticket.settleStatus(first);
        EXPECT_EQ(ticket.status, c.status) << c.name;
        EXPECT_EQ(ticket.finishedAt.has_value(), c.finished) << c.name;
        if (!c.finished) continue;
        EXPECT_EQ(ticket.finishedAt, "2026-03-01T08:30:05Z") << c.name;
        // Settling again, later, keeps the first finish.
        ticket.settleStatus(first + 1h);
        EXPECT_EQ(ticket.finishedAt, "2026-03-01T08:30:05Z") << c.name;
    }
    // Reopened work never loses the finish it had.
    PathFixupTicket reopened;
    reopened.finishedAt = "2026-01-01T00:00:00Z";
    reopened.candidates = std::vector{candidateOf(Status::pending)};
    reopened.settleStatus(first);
    EXPECT_EQ(reopened.status, PathFixupTicket::pending);
    EXPECT_EQ(reopened.finishedAt, "2026-01-01T00:00:00Z");
}

TEST(PathFixupTicketTest, TheSummaryCountsCandidatesAndEveryUnresolvedHit) {
    EXPECT_EQ(PathFixupSummary::of({}), PathFixupSummary());
    EXPECT_EQ(PathFixupSummary(), (PathFixupSummary{0, 0, 0, 0, 0}));

    PathFixupTicket first;
    first.candidates = std::vector{candidateOf(Status::fixed, {"a", "b", "c"}),
                                   candidateOf(Status::pending),
                                   candidateOf(Status::pending),
                                   candidateOf(Status::unresolved, {"d"}),
                                   candidateOf(Status::unchanged),
                                   candidateOf(Status::skipped, {"e"}),
                                   candidateOf(Status::failed)};
    PathFixupTicket uncomputed;
    const std::vector<PathFixupTicket> tickets{first, uncomputed};
    EXPECT_EQ(PathFixupSummary::of(tickets), (PathFixupSummary{.tickets = 2,
                                                               .pendingFiles = 2,
                                                               .fixedFiles = 1,
                                                               .unresolvedFiles = 1,
                                                               .unresolvedHits = 5}));
}

TEST(PathFixupTicketTest, CandidatesAreEqualOnlyInEveryField) {
    Candidate a = candidateOf(Status::fixed);
    a.repairs = {{"R", at("2026-01-01T00:00:00Z")}};
    Candidate b = a;
    EXPECT_EQ(a, b);
    b.repairs->at(0).at += 1s;
    EXPECT_NE(a, b);
    b = a;
    b.sourceBase = "/s";
    EXPECT_NE(a, b);
    b = a;
    b.attempts = 1;
    EXPECT_NE(a, b);
}

class PathFixupTicketWriteTest : public ::testing::Test {
protected:
    velto::test::TempDir tempDir;
    fs::path dir = tempDir.path();
    storage::StorageEnvironment environment =
        storage::StorageEnvironment::system(velto::test::realFileSystem());
};

TEST_F(PathFixupTicketWriteTest, AWriteMakesTheFolderAndAPrivateFileAndKeepsAFilesBits) {
    const PathFixupTicket ticket = PathFixupTicket::decoded(kAdvanced);
    const fs::path url = dir / "journal" / "fixups" / "T.json";
    ticket.write(url, environment);
    EXPECT_EQ(velto::test::readFile(url), kRewritten);
    EXPECT_EQ(fs::status(url).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No staging file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator()),
              1);

    fs::permissions(url, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    PathFixupTicket settled = ticket;
    settled.candidates->at(1).status = Status::fixed;
    settled.settleStatus(at("2026-02-01T00:00:00Z"));
    settled.write(url, environment);
    EXPECT_EQ(PathFixupTicket::decoded(velto::test::readFile(url)).status, PathFixupTicket::done);
    EXPECT_EQ(fs::status(url).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(PathFixupTicketWriteTest, ALinkOnTheWayIsRefusedAndNothingIsWritten) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir / "journal");
    fs::create_directory_symlink(elsewhere, dir / "journal" / "fixups");
    const auto error = velto::test::errorOf<JournalError>([&] {
        PathFixupTicket::decoded(kAdvanced).write(dir / "journal" / "fixups" / "T.json",
                                                  environment);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(PathFixupTicketRelocationTest, TicketsKeepTheOldSpellingsOfTheirPairs) {
    const LibraryPathMapping mapping{{{"/old", "/new"}}};
    const std::string ticket =
        R"({"recordID":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
        R"("createdAt":"2026-01-02T03:04:05Z","status":"pending",)"
        R"("unknown":"/old/x","candidates":null,)"
        R"("pairs":[{"uuid":"U","oldPath":"a","newPath":"b",)"
        R"("oldAbsolute":["/old/a","/z"],"newAbsolute":["/old/b"],)"
        R"("scopes":["/old/b"]}],)"
        R"("residuals":[{"file":"/old/f.md","line":3,"text":"t","reason":"r"}]})";
    EXPECT_EQ(
        PathFixupTicket::relocated(ticket, mapping),
        "{\n"
        "  \"createdAt\" : \"2026-01-02T03:04:05Z\",\n"
        "  \"pairs\" : [\n"
        "    {\n"
        "      \"newAbsolute\" : [\n        \"\\/new\\/b\"\n      ],\n"
        "      \"newPath\" : \"b\",\n"
        "      \"oldAbsolute\" : [\n        \"\\/new\\/a\",\n        \"\\/old\\/a\",\n"
        "        \"\\/z\"\n      ],\n"
        "      \"oldPath\" : \"a\",\n"
        "      \"scopes\" : [\n        \"\\/new\\/b\"\n      ],\n"
        "      \"uuid\" : \"U\"\n"
        "    }\n"
        "  ],\n"
        "  \"recordID\" : \"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
        "  \"residuals\" : [\n    {\n      \"file\" : \"\\/new\\/f.md\",\n"
        "      \"line\" : 3,\n      \"reason\" : \"r\",\n      \"text\" : \"t\"\n    }\n  ],\n"
        "  \"status\" : \"pending\"\n"
        "}\n");
    for (const char* broken :
         {R"({"recordID":"x","createdAt":"2026-01-02T03:04:05Z","status":"s"})",
          R"({"recordID":"x","createdAt":"yesterday","status":"s","pairs":[]})",
          R"({"recordID":"x","createdAt":"2026-01-02T03:04:05Z","status":"s","pairs":[],)"
          R"("finishedAt":"later"})",
          R"({"recordID":"x","createdAt":"2026-01-02T03:04:05Z","status":"s","pairs":[],)"
          R"("candidates":[{"path":"/p","status":"odd","attempts":0}]})",
          "{"}) {
        EXPECT_THROW((void)PathFixupTicket::relocated(broken, mapping), DecodingError) << broken;
    }
}

}  // namespace
}  // namespace velto::core::fixupticketformat
