#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core::fixupticketfiles {
namespace {

namespace fs = std::filesystem;
using Move = PathFixupTicket::Move;

PlanTime at(std::string_view iso) {
    return *base::Iso8601::parse(iso);
}

base::Uuid uuid(std::string_view text) {
    return *base::Uuid::parse(text);
}

// The text of a ticket created at `createdAt`.
std::string ticketText(std::string_view id, std::string_view createdAt) {
    return R"({"recordID":")" + std::string(id) + R"(","createdAt":")" + std::string(createdAt) +
           R"(","status":"pending","pairs":[]})";
}

std::vector<std::string> names(const std::vector<PathFixupTicket::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries)
        out.push_back(entry.url.filename().native());
    return out;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().native());
    std::ranges::sort(out);
    return out;
}

class PathFixupTicketFilesTest : public ::testing::Test {
protected:
    PathFixupTicketFilesTest() {
        fs::create_directories(root);
        fs::create_directories(fixups);
    }

    bool create(const base::Uuid& id, const std::vector<Move>& moves) {
        return PathFixupTicket::create(
            id, at("2026-03-01T08:30:05Z"), moves, root,
            [&](const base::Uuid& bubble) { return store / bubble.lowercaseString(); }, fixups,
            storage::AtomicFile(environment));
    }

    velto::test::TempDir tempDir;
    fs::path dir = tempDir.path();
    fs::path root = dir / "Library";
    fs::path store = dir / "pkg" / "bubbles";
    fs::path fixups = dir / "journal" / "fixups";
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk =
        std::make_shared<velto::test::FaultInjectingFileSystem>();
    storage::StorageEnvironment environment = JournalFile::standardEnvironment(disk);
    const base::Uuid record = uuid("5B1E1C0A-9D3F-4E2B-8A61-0F4C2D7E9B13");
    const base::Uuid bubble = uuid("0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60");
};

// MARK: creation

TEST_F(PathFixupTicketFilesTest, AFirstWriteEscapesSlashesAndARewriteDoesNot) {
    // An old place spelled with "." and "..": its pair's place is the standardised one, its
    // spelling stays; a new place outside the library stays absolute.
    const fs::path old = root / "收件箱" / "." / "x" / ".." / "A";
    const fs::path outside = dir / "外面" / "A";
    ASSERT_TRUE(create(record, {Move{bubble, old, outside}}));
    const fs::path url = fixups / (record.uuidString() + ".json");

    std::string first = R"({
  "candidates" : null,
  "createdAt" : "2026-03-01T08:30:05Z",
  "pairs" : [
    {
      "newAbsolute" : [
        "OUT\/A"
      ],
      "newPath" : "OUT\/A",
      "oldAbsolute" : [
        "ROOT\/收件箱\/.\/x\/..\/A"
      ],
      "oldPath" : "收件箱\/A",
      "scopes" : [
        "OUT\/A",
        "STORE\/0c9a7e24-3b1d-4f6e-9c2a-7d5b8e1f4a60"
      ],
      "uuid" : "0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60"
    }
  ],
  "recordID" : "5B1E1C0A-9D3F-4E2B-8A61-0F4C2D7E9B13",
  "status" : "pending"
})";
    auto escaped = [](const fs::path& path) {
        std::string text;
        for (char c : path.native()) {
            if (c == '/') text += '\\';
            text += c;
        }
        return text;
    };
    auto replace = [](std::string& text, std::string_view token, const std::string& by) {
        for (auto found = text.find(token); found != std::string::npos;
             found = text.find(token, found + by.size()))
            text.replace(found, token.size(), by);
    };
    replace(first, "ROOT", escaped(root));
    replace(first, "STORE", escaped(store));
    replace(first, "OUT", escaped(dir / "外面"));
    EXPECT_EQ(velto::test::readFile(url), first);
    EXPECT_EQ(fs::status(url).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The worker's first rewrite: its candidates computed, slashes as they are.
    PathFixupTicket ticket = PathFixupTicket::read(url, *disk);
    EXPECT_FALSE(ticket.candidates);
    PathFixupTicket::Candidate candidate;
    candidate.path = (root / "a.md").native();
    ticket.candidates = {candidate};
    ticket.settleStatus(at("2026-03-01T09:00:00Z"));
    ticket.write(url, environment);
    std::string rewritten = R"({
  "candidates" : [
    {
      "attempts" : 0,
      "path" : "ROOT/a.md",
      "status" : "pending"
    }
  ],
  "createdAt" : "2026-03-01T08:30:05Z",
  "pairs" : [
    {
      "newAbsolute" : [
        "OUT/A"
      ],
      "newPath" : "OUT/A",
      "oldAbsolute" : [
        "ROOT/收件箱/./x/../A"
      ],
      "oldPath" : "收件箱/A",
      "scopes" : [
        "OUT/A",
        "STORE/0c9a7e24-3b1d-4f6e-9c2a-7d5b8e1f4a60"
      ],
      "uuid" : "0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60"
    }
  ],
  "recordID" : "5B1E1C0A-9D3F-4E2B-8A61-0F4C2D7E9B13",
  "status" : "pending"
})";
    replace(rewritten, "ROOT", root.native());
    replace(rewritten, "STORE", store.native());
    replace(rewritten, "OUT", (dir / "外面").native());
    EXPECT_EQ(velto::test::readFile(url), rewritten);
}

TEST_F(PathFixupTicketFilesTest, ASecondCreationWritesNothing) {
    ASSERT_TRUE(create(record, {Move{bubble, root / "A", root / "B"}}));
    const fs::path url = fixups / (record.uuidString() + ".json");
    const std::string first = velto::test::readFile(url);
    EXPECT_FALSE(create(record, {Move{bubble, root / "C", root / "D"}}));
    EXPECT_EQ(velto::test::readFile(url), first);
    EXPECT_EQ(folderNames(fixups), std::vector<std::string>{url.filename().native()});

    // No moves: a ticket with no pairs.
    const base::Uuid other = base::Uuid::random();
    ASSERT_TRUE(create(other, {}));
    EXPECT_TRUE(
        PathFixupTicket::read(fixups / (other.uuidString() + ".json"), *disk).pairs.empty());
}

TEST_F(PathFixupTicketFilesTest, ATicketFiledWhileTheCreationRanIsKeptAndNoStagingIsLeft) {
    const std::string name = record.uuidString() + ".json";
    disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::renameat2 && call.newPath == name)
            velto::test::writeFile(fixups / name, "{}");
        return 0;
    });
    EXPECT_FALSE(create(record, {Move{bubble, root / "A", root / "B"}}));
    disk->setHook({});
    EXPECT_EQ(velto::test::readFile(fixups / name), "{}");
    EXPECT_EQ(folderNames(fixups), std::vector<std::string>{name});
}

TEST_F(PathFixupTicketFilesTest, AFailedCreationLeavesNeitherTicketNorStaging) {
    disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::renameat2 ? -ENOSPC : 0;
    });
    const auto error = velto::test::errorOf<JournalError>([&] {
        create(record, {Move{bubble, root / "A", root / "B"}});
    });
    disk->setHook({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_TRUE(fs::is_empty(fixups));
}

TEST_F(PathFixupTicketFilesTest, ALinkOnTheTicketsPathIsRefusedBeforeAnythingIsWritten) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove(fixups);
    fs::create_directory_symlink(elsewhere, fixups);
    const auto error = velto::test::errorOf<JournalError>([&] {
        create(record, {Move{bubble, root / "A", root / "B"}});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// MARK: reading

TEST_F(PathFixupTicketFilesTest, TicketsAreOrderedByCreationThenBirthThenName) {
    // Written in this order, so their birth times ascend (or are equal where the file system
    // keeps none, and the names decide).
    velto::test::writeFile(fixups / "C.json", ticketText("C", "2026-01-01T10:01:00Z"));
    velto::test::writeFile(fixups / "B.json", ticketText("B", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(fixups / "A.json", ticketText("A", "2026-01-01T10:01:00Z"));
    std::vector<fs::path> urls{fixups / "A.json", fixups / "B.json", fixups / "C.json"};

    const auto entries = PathFixupTicket::readOrdered(urls, *disk);
    const bool births = storage::FileIdentity::stat(*disk, urls[0]).birth.tv_sec != 0;
    EXPECT_EQ(names(entries), (births ? std::vector<std::string>{"B.json", "C.json", "A.json"}
                                      : std::vector<std::string>{"B.json", "A.json", "C.json"}));
    EXPECT_EQ(entries[0].ticket.recordID, "B");
}

TEST_F(PathFixupTicketFilesTest, OneDamagedTicketFailsTheStrictReadingAsAWhole) {
    velto::test::writeFile(fixups / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(fixups / "B.json", "{\"recordID\":");
    const std::vector<fs::path> urls{fixups / "A.json", fixups / "B.json"};
    EXPECT_THROW(PathFixupTicket::readOrdered(urls, *disk), DecodingError);
    velto::test::writeFile(fixups / "B.json", ticketText("B", "soon"));
    EXPECT_THROW(PathFixupTicket::readOrdered(urls, *disk), DecodingError);
    // Nothing was moved.
    EXPECT_EQ(folderNames(fixups), (std::vector<std::string>{"A.json", "B.json"}));
}

TEST_F(PathFixupTicketFilesTest, DamagedTicketsAreSetAsideAndTheOthersStillRead) {
    velto::test::writeFile(fixups / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(fixups / "B.json", "{\"recordID\":");  // torn
    velto::test::writeFile(
        fixups / "C.json",
        R"({"recordID":"C","createdAt":"2026-01-01T09:00:00Z","status":"p",)"
        R"("pairs":[],"candidates":[{"path":"/p","status":"odd","attempts":0}]})");
    velto::test::writeFile(fixups / "D.json", ticketText("D", "soon"));
    velto::test::writeFile(fixups / "E.json", ticketText("E", "2026-01-01T08:00:00Z"));
    fs::create_directory(fixups / "G.json");
    // An earlier damaged copy of B keeps its name.
    velto::test::writeFile(fixups / "B.json.corrupt", "old damage");
    // Not tickets at all.
    velto::test::writeFile(fixups / ".hidden.json", "x");
    velto::test::writeFile(fixups / "UPPER.JSON", "x");
    velto::test::writeFile(fixups / ".velto-6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.tmp", "x");

    base::ScopedLogCapture log;
    const PathFixupTicket::Reading reading = PathFixupTicket::readFolder(fixups, environment);
    EXPECT_EQ(names(reading.tickets), (std::vector<std::string>{"E.json", "A.json"}));

    std::vector<std::string> setAside;
    for (const PathFixupTicket::SetAside& damaged : reading.setAside) {
        setAside.push_back(damaged.url.filename().native());
        EXPECT_FALSE(fs::exists(fs::symlink_status(damaged.url))) << damaged.url;
        EXPECT_TRUE(fs::exists(fs::symlink_status(damaged.movedTo))) << damaged.movedTo;
        EXPECT_FALSE(damaged.reason.empty());
        EXPECT_TRUE(log.contains(damaged.movedTo.filename().native())) << damaged.movedTo;
    }
    EXPECT_EQ(setAside, (std::vector<std::string>{"B.json", "C.json", "D.json", "G.json"}));
    EXPECT_EQ(velto::test::readFile(fixups / "B.json.corrupt"), "old damage");
    EXPECT_EQ(reading.setAside[0].movedTo.extension(), ".corrupt");
    EXPECT_NE(reading.setAside[0].movedTo.filename(), "B.json.corrupt");
    EXPECT_EQ(velto::test::readFile(reading.setAside[0].movedTo), "{\"recordID\":");
    EXPECT_EQ(reading.setAside[1].movedTo, fixups / "C.json.corrupt");
    EXPECT_TRUE(fs::is_directory(fixups / "G.json.corrupt"));

    // The next reading meets only the tickets.
    const PathFixupTicket::Reading again = PathFixupTicket::readFolder(fixups, environment);
    EXPECT_EQ(names(again.tickets), (std::vector<std::string>{"E.json", "A.json"}));
    EXPECT_TRUE(again.setAside.empty());
}

TEST_F(PathFixupTicketFilesTest, WhatIsNotDamageStillEndsTheReading) {
    velto::test::writeFile(fixups / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    const std::vector<fs::path> urls{fixups / "A.json"};

    // A file that cannot be read is no damaged ticket: it stays and the error is thrown.
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::read ? -EIO : 0;
    });
    const auto unreadable = velto::test::errorOf<JournalError>(
        [&] { (void)PathFixupTicket::readOrderedSettingAside(urls, environment); });
    disk->setHook({});
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->kind(), JournalError::Kind::io);

    // A damaged ticket that cannot be moved aside stops the reading too.
    velto::test::writeFile(fixups / "B.json", "{");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::renameat2 ? -EACCES : 0;
    });
    EXPECT_THROW((void)PathFixupTicket::readFolder(fixups, environment), JournalError);
    disk->setHook({});
    EXPECT_TRUE(fs::exists(fixups / "B.json"));

    // A link in a ticket's place is refused, never renamed.
    fs::remove(fixups / "B.json");
    fs::create_symlink(fixups / "A.json", fixups / "F.json");
    const auto refused = velto::test::errorOf<JournalError>(
        [&] { (void)PathFixupTicket::readFolder(fixups, environment); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_symlink(fixups / "F.json"));
    fs::remove(fixups / "F.json");

    // A link on the folder's path.
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(fixups, linked);
    const auto link = velto::test::errorOf<JournalError>(
        [&] { (void)PathFixupTicket::readFolder(linked, environment); });
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind(), JournalError::Kind::unsafePath);

    // No folder: no tickets.
    const PathFixupTicket::Reading none = PathFixupTicket::readFolder(dir / "none", environment);
    EXPECT_TRUE(none.tickets.empty());
    EXPECT_TRUE(none.setAside.empty());
}

TEST_F(PathFixupTicketFilesTest, EveryTicketFileIsShownToTheReadingHookFirst) {
    velto::test::writeFile(fixups / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(fixups / "B.json", ticketText("B", "2026-01-01T10:00:00Z"));
    std::vector<fs::path> seen;
    const auto hook =
        std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
            seen.push_back(url);
            if (url.filename() == "B.json") throw JournalError::busy();
        });
    JournalTestHooks::reading().withValue(hook, [&] {
        EXPECT_THROW((void)PathFixupTicket::readFolder(fixups, environment), JournalError);
    });
    EXPECT_NE(std::ranges::find(seen, fixups / "A.json"), seen.end());
    EXPECT_NE(std::ranges::find(seen, fixups / "B.json"), seen.end());
    // Refused by the hook is not damaged.
    EXPECT_TRUE(fs::exists(fixups / "B.json"));
}

}  // namespace
}  // namespace velto::core::fixupticketfiles
