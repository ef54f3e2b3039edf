// The identity migration of a test edition whose agent left its database in write-ahead-log
// mode, with rows that exist only in the "-wal" file: after the move the database names the
// release folder, holds every row, and no log is left beside it; a run stopped at any step
// ends the same way.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCoreTests/Identity/IdentityMigrationFixture.hpp"
#include "VeltoSQLiteShim/VeltoSQLiteShim.h"
#include "VeltoStorage/Database/SQLiteConnection.hpp"

namespace velto::core::migrationtest {
namespace {
namespace walmigration {

using storage::DatabaseValue;
using storage::SQLiteConnection;

constexpr int kRows = 300;
const std::string kDatabase =
    "bubbles/0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9/engine-state/opencode/opencode.db";

struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The agent's database as it may be left: write-ahead-log mode, nothing checkpointed, every
// session naming a folder inside the test edition's folder.
void makeLoggedDatabase(const MigrationSetup& setup) {
    const fs::path file = setup.legacy() / kDatabase;
    fs::create_directories(file.parent_path());
    auto db =
        SQLiteConnection::open(file, file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db->execute("PRAGMA synchronous=OFF");
    db->query("PRAGMA journal_mode=WAL");
    db->execute("PRAGMA wal_autocheckpoint=0");
    db->execute("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, title TEXT)");
    for (int i = 0; i < kRows; ++i) {
        db->execute(
            "INSERT INTO session (id, directory, title) VALUES (?, ?, ?)",
            {DatabaseValue::text("s" + std::to_string(i)),
             DatabaseValue::text(setup.legacy().native() + "/bubbles/w" + std::to_string(i)),
             DatabaseValue::text(std::string(40, 't'))});
    }
    ASSERT_EQ(
        velto_sqlite3_db_config_int(db->pointer(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
        SQLITE_OK);
}

void expectRelocated(const MigrationSetup& setup) {
    const fs::path file = setup.support() / kDatabase;
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_FALSE(fs::exists(file.string() + "-shm"));
    EXPECT_FALSE(fs::exists(setup.support() / ".identity-migration-data"));
    EXPECT_EQ(velto::test::readFile(setup.support() / ".identity-v1.json"),
              "{\"version\":1,\"noticePending\":true,\"providers\":false}");
    auto db = SQLiteConnection::open(file, file.string(), SQLITE_OPEN_READONLY);
    const auto rows = db->query("SELECT id, directory FROM session ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (const auto& row : rows) {
        ASSERT_TRUE(row[0].asText() && row[1].asText());
        const std::string id = *row[0].asText();
        EXPECT_EQ(*row[1].asText(), setup.support().native() + "/bubbles/w" + id.substr(1)) << id;
    }
}

// The step names an uninterrupted run passes.
std::vector<std::string> checkpoints() {
    velto::test::TempDir dir;
    MigrationSetup setup{dir.path()};
    makeLoggedDatabase(setup);
    std::vector<std::string> names;
    setup.migration([&](std::string_view name) { names.emplace_back(name); })->prepare({}, false);
    expectRelocated(setup);
    return names;
}

TEST(IdentityMigrationDatabase, ALoggedDatabaseArrivesWholeAndWithoutItsLogFromAnyStop) {
    const std::vector<std::string> names = checkpoints();
    // The database itself and its two side files are three edits.
    for (const char* edit : {"after:edit:0", "after:edit:1", "after:edit:2"})
        ASSERT_NE(std::ranges::find(names, edit), names.end()) << edit;
    for (const std::string& stop : names) {
        if (!stop.starts_with("after:edit:") && stop != "after:plan" && stop != "after:rename")
            continue;
        SCOPED_TRACE(stop);
        velto::test::TempDir dir;
        MigrationSetup setup{dir.path()};
        makeLoggedDatabase(setup);
        EXPECT_THROW(setup
                         .migration([&](std::string_view name) {
                             if (name == stop) throw Stopped(stop);
                         })
                         ->prepare({}, false),
                     Stopped);
        // The relocated database is too large for the plan: it waits beside it.
        if (stop == "after:plan") {
            EXPECT_FALSE(fs::is_empty(setup.legacy() / ".identity-migration-data"));
        }
        setup.migration()->prepare({}, false);
        expectRelocated(setup);
    }
}

}  // namespace walmigration
}  // namespace
}  // namespace velto::core::migrationtest
