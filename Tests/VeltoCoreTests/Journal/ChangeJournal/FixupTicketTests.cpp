#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::fixupticket {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& url) {
    std::ifstream in(url, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A path as the ticket writes it.
std::string escaped(const fs::path& url) {
    std::string text;
    for (char c : url.native()) {
        if (c == '/') text += '\\';
        text += c;
    }
    return text;
}

void replaceAll(std::string& text, std::string_view token, const std::string& by) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
}

base::Uuid uuid(std::string_view text) {
    return *base::Uuid::parse(text);
}

class FixupTicketTest : public ::testing::Test, protected test::JournalFixture {
protected:
    FixupTicketTest() {
        // The same journal, told when fix-ups are queued.
        auto root = storage::LibraryRoot::open(disk, library);
        ChangeJournal::Setup setup{
            .root = root,
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {dir / "trash"},
            .recycle = {},
            .onFixupsQueued =
                [this] {
                    ++queued;
                    // The lock is free again: the callback may use the journal.
                    auto held = journal->enter();
                },
        };
        journal = std::make_unique<ChangeJournal>(std::move(setup));
    }

    fs::path root() const { return journal->paths().root.url(); }

    // A completed move of one Bubble inside the library and one out of it.
    ChangeRecord moved() const {
        ChangeRecord record;
        record.id = uuid("5B1E1C0A-9D3F-4E2B-8A61-0F4C2D7E9B13");
        record.status = ChangeRecord::Status::completed;
        record.createdAt = PlanTime(std::chrono::seconds(1'772'353'805));
        record.fixups = {
            {uuid("0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60"), root() / "收件箱" / "A",
             root() / "项目" / "A/"},
            {uuid("D2F4B6A8-1C3E-4A5B-8D7F-9E0A2B4C6D8E"), root() / "B", dir / "外面" / "B"},
        };
        return record;
    }

    fs::path ticket(const ChangeRecord& record) const {
        return journalFolder() / "fixups" / (record.id.uuidString() + ".json");
    }

    void file(const ChangeRecord& record) {
        auto held = journal->enter();
        journal->writeFixups(held, record);
    }

    // Recovery tells the worker to look at the tickets left before; only what follows counts.
    void recovered() {
        {
            auto held = journal->enter();
            journal->recover(held);
        }
        queued = 0;
    }

    int queued = 0;
};

TEST_F(FixupTicketTest, TicketOfCompletedMoveIsFiledOnceAndAnnouncedOnce) {
    const ChangeRecord record = moved();
    file(record);

    std::string expected = R"({
  "candidates" : null,
  "createdAt" : "2026-03-01T08:30:05Z",
  "pairs" : [
    {
      "newAbsolute" : [
        "ROOT\/项目\/A"
      ],
      "newPath" : "项目\/A",
      "oldAbsolute" : [
        "ROOT\/收件箱\/A"
      ],
      "oldPath" : "收件箱\/A",
      "scopes" : [
        "ROOT\/项目\/A",
        "STORE\/0c9a7e24-3b1d-4f6e-9c2a-7d5b8e1f4a60"
      ],
      "uuid" : "0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60"
    },
    {
      "newAbsolute" : [
        "OUTSIDE\/B"
      ],
      "newPath" : "OUTSIDE\/B",
      "oldAbsolute" : [
        "ROOT\/B"
      ],
      "oldPath" : "B",
      "scopes" : [
        "OUTSIDE\/B",
        "STORE\/d2f4b6a8-1c3e-4a5b-8d7f-9e0a2b4c6d8e"
      ],
      "uuid" : "D2F4B6A8-1C3E-4A5B-8D7F-9E0A2B4C6D8E"
    }
  ],
  "recordID" : "5B1E1C0A-9D3F-4E2B-8A61-0F4C2D7E9B13",
  "status" : "pending"
})";
    replaceAll(expected, "ROOT", escaped(root()));
    replaceAll(expected, "STORE", escaped(layout.internalRoot));
    replaceAll(expected, "OUTSIDE", escaped(dir / "外面"));
    EXPECT_EQ(contents(ticket(record)), expected);
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(fs::status(ticket(record)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The worker has advanced the ticket since; finishing the record again leaves it so.
    std::ofstream(ticket(record), std::ios::binary | std::ios::trunc) << "{\"status\":\"done\"}";
    file(record);
    EXPECT_EQ(contents(ticket(record)), "{\"status\":\"done\"}");
    EXPECT_EQ(queued, 1);
    // Nothing but the ticket is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(ticket(record).parent_path()),
                            fs::directory_iterator()),
              1);
}

TEST_F(FixupTicketTest, TicketFiledWhileItWasStagedIsKept) {
    const ChangeRecord record = moved();
    const std::string name = record.id.uuidString() + ".json";
    disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::renameat2 && call.newPath == name)
            std::ofstream(ticket(record), std::ios::binary) << "{}";
        return 0;
    });
    file(record);
    disk->setHook({});

    EXPECT_EQ(contents(ticket(record)), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(ticket(record).parent_path()),
                            fs::directory_iterator()),
              1);
    EXPECT_EQ(queued, 0);
}

TEST_F(FixupTicketTest, OnlyCompletedRecordsWithFixupsFileTickets) {
    struct Case {
        const char* name;
        ChangeRecord::Status status;
        bool withFixups;
    };
    for (const Case& c : {Case{"kept", ChangeRecord::Status::kept, true},
                          Case{"running", ChangeRecord::Status::running, true},
                          Case{"no fix-ups", ChangeRecord::Status::completed, false}}) {
        SCOPED_TRACE(c.name);
        ChangeRecord record = moved();
        record.status = c.status;
        if (!c.withFixups) record.fixups.clear();
        file(record);
        EXPECT_FALSE(fs::exists(journalFolder() / "fixups"));
        EXPECT_EQ(queued, 0);
    }
}

TEST_F(FixupTicketTest, LibraryMoveFilesItsTicketWithoutAnnouncingIt) {
    ChangeRecord record = moved();
    record.libraryMove = LibraryMove{.id = record.id,
                                     .from = root(),
                                     .to = dir / "Moved",
                                     .oldStorage = dir / "pkg" / "old",
                                     .newStorage = dir / "pkg" / "new",
                                     .settings = dir / "settings.json",
                                     .state = std::nullopt,
                                     .locator = dir / "locator.json"};
    file(record);
    EXPECT_TRUE(fs::is_regular_file(ticket(record)));
    EXPECT_EQ(queued, 0);
}

TEST_F(FixupTicketTest, LinkAtTheTicketFolderIsRefused) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(journalFolder());
    fs::create_directory_symlink(elsewhere, journalFolder() / "fixups");

    const ChangeRecord record = moved();
    const auto error = velto::test::errorOf<JournalError>([&] { file(record); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(queued, 0);
}

TEST_F(FixupTicketTest, AChangeThatMovesABubbleFolderFilesOneTicketForIt) {
    const base::Uuid bubble = uuid("0C9A7E24-3B1D-4F6E-9C2A-7D5B8E1F4A60");
    const fs::path from = root() / "收件箱" / "A";
    const fs::path to = root() / "项目" / "A";
    velto::test::writeFile(from / "note.md", "see " + from.native());
    fs::create_directories(to.parent_path());

    const PlanContext context{
        .root = journal->paths().root,
        .layout = layout,
        .files = std::make_shared<storage::AtomicFile>(journal->paths().store.environment()),
        .outdated = false};
    recovered();
    PlanBuilder builder(ChangeKind::move, "移动", context, disk, {bubble});
    builder.move(from, to);
    builder.fixup(bubble, from, to);
    ChangeRecord finished;
    {
        auto held = journal->enter();
        finished = journal->executePlan(held, builder.plan(), {}, {});
    }
    ASSERT_EQ(finished.status, ChangeRecord::Status::completed);
    ASSERT_TRUE(fs::is_regular_file(to / "note.md"));

    const fs::path folder = journalFolder() / "fixups";
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const PathFixupTicket filed = PathFixupTicket::read(ticket(finished), *disk);
    EXPECT_EQ(filed.recordID, finished.id.uuidString());
    EXPECT_EQ(filed.createdAt, PathFixupTicket::timeText(finished.createdAt));
    EXPECT_EQ(filed.status, "pending");
    EXPECT_FALSE(filed.candidates);
    ASSERT_EQ(filed.pairs.size(), 1u);
    EXPECT_EQ(filed.pairs[0].uuid, bubble.uuidString());
    EXPECT_EQ(filed.pairs[0].oldPath, "收件箱/A");
    EXPECT_EQ(filed.pairs[0].newPath, "项目/A");
    EXPECT_EQ(filed.pairs[0].oldAbsolute, std::vector<std::string>{from.native()});
    EXPECT_EQ(filed.pairs[0].newAbsolute, std::vector<std::string>{to.native()});
    EXPECT_EQ(filed.pairs[0].scopes,
              (std::vector<std::string>{
                  to.native(), (layout.internalRoot / bubble.lowercaseString()).native()}));
    EXPECT_EQ(queued, 1);
}

TEST_F(FixupTicketTest, AChangeThatMovesNothingFilesNoTicket) {
    const PlanContext context{
        .root = journal->paths().root,
        .layout = layout,
        .files = std::make_shared<storage::AtomicFile>(journal->paths().store.environment()),
        .outdated = false};
    recovered();
    PlanBuilder builder(ChangeKind::create, "新建", context, disk);
    builder.directory(root() / "新的");
    {
        auto held = journal->enter();
        EXPECT_EQ(journal->executePlan(held, builder.plan(), {}, {}).status,
                  ChangeRecord::Status::completed);
    }
    EXPECT_TRUE(fs::is_directory(root() / "新的"));
    EXPECT_FALSE(fs::exists(journalFolder() / "fixups"));
    EXPECT_EQ(queued, 0);
}

TEST_F(FixupTicketTest, MaintenanceWorksOnTheJournalsIndexAndTicketFolder) {
    auto held = journal->enter();
    const ReferenceMaintenance maintenance = journal->referenceMaintenance(held);
    EXPECT_EQ(maintenance.fixups(), journalFolder() / "fixups");
    EXPECT_EQ(&maintenance.references(), &journal->referenceMaintenance(held).references());
    EXPECT_EQ(maintenance.references().root(), journal->paths().root);
    EXPECT_FALSE(maintenance.references().built);
}

}  // namespace
}  // namespace velto::core::fixupticket
