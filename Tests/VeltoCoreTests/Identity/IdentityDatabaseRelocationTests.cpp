#include "VeltoCore/Identity/IdentityDatabaseRelocation.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoSQLiteShim/VeltoSQLiteShim.h"
#include "VeltoStorage/Database/SQLiteConnection.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Relocation = IdentityDatabaseRelocation;
using storage::DatabaseValue;
using storage::SQLiteConnection;
using test::errorOf;

storage::StorageEnvironment environment() {
    return storage::StorageEnvironment::system(test::realFileSystem());
}

std::shared_ptr<SQLiteConnection> openDatabase(const fs::path& file) {
    auto db =
        SQLiteConnection::open(file, file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Fixtures need no durability.
    db->execute("PRAGMA synchronous=OFF");
    return db;
}

// The agent's tables as far as the relocation reads them, plus a column it leaves alone.
void createSchema(SQLiteConnection& db) {
    db.execute("CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT, vcs TEXT)");
    db.execute("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, title TEXT)");
    db.execute("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT)");
    db.execute("CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT)");
}

void insert(SQLiteConnection& db, const std::string& table, const std::string& column,
            const std::string& id, const std::string& value) {
    db.execute("INSERT INTO " + table + " (id, " + column + ") VALUES (?, ?)",
               {DatabaseValue::text(id), DatabaseValue::text(value)});
}

std::string valueOf(SQLiteConnection& db, const std::string& table, const std::string& column,
                    const std::string& id) {
    const auto rows = db.query("SELECT " + column + " FROM " + table + " WHERE id = ?",
                               {DatabaseValue::text(id)});
    if (rows.size() != 1 || rows[0][0].asText() == nullptr) {
        ADD_FAILURE() << table << "." << column << " of " << id;
        return {};
    }
    return *rows[0][0].asText();
}

std::string sha(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

// Names in a folder that belong to a scratch copy.
std::vector<std::string> scratchLeft(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(Relocation::scratchExtension) != std::string::npos) names.push_back(name);
    }
    return names;
}

// A support folder being moved, with one Bubble's agent database in it.
class IdentityDatabaseRelocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        from = dir / "VeltoTest";
        to = dir / "Velto";
        folder = from / "bubbles/4B2D/engine-state/opencode";
        fs::create_directories(folder);
        database = folder / "opencode.db";
    }

    // The relocated copy of the database, written out where it can be opened.
    std::shared_ptr<SQLiteConnection> openCopy(const IdentityRelocation::Edit& edit) {
        const fs::path copy = dir / "copy.db";
        test::writeFile(copy, edit.data);
        return openDatabase(copy);
    }

    test::TempDir dir;
    fs::path from, to, folder, database;
};

TEST(IdentityDatabaseRelocationJson, PathKeysAreMappedAtAnyDepthAndNothingElse) {
    const LibraryPathMapping mapping{{{"/s/VeltoTest", "/s/Velto"}}};
    const std::string text =
        R"({"cwd":"/s/VeltoTest/w","title":"/s/VeltoTest/x","/s/VeltoTest/k":1,)"
        R"("attachments":[["/s/VeltoTest/a"],{"url":"file:///s/VeltoTest/b%20c","name":"/s/VeltoTest/n"}],)"
        R"("nested":{"root":"/s/VeltoTest","other":["/s/VeltoTest/o"]},"n":1.50})";
    EXPECT_EQ(Relocation::structuredJSON(text, mapping),
              "{\n"
              "  \"\\/s\\/VeltoTest\\/k\" : 1,\n"
              "  \"attachments\" : [\n"
              "    [\n"
              "      \"\\/s\\/Velto\\/a\"\n"
              "    ],\n"
              "    {\n"
              "      \"name\" : \"\\/s\\/VeltoTest\\/n\",\n"
              "      \"url\" : \"file:\\/\\/\\/s\\/Velto\\/b%20c\"\n"
              "    }\n"
              "  ],\n"
              "  \"cwd\" : \"\\/s\\/Velto\\/w\",\n"
              "  \"n\" : 1.50,\n"
              "  \"nested\" : {\n"
              "    \"other\" : [\n"
              "      \"\\/s\\/VeltoTest\\/o\"\n"
              "    ],\n"
              "    \"root\" : \"\\/s\\/Velto\"\n"
              "  },\n"
              "  \"title\" : \"\\/s\\/VeltoTest\\/x\"\n"
              "}\n");

    // Nothing to map: the text exactly as it was, spacing and key order included.
    for (const std::string unchanged :
         {R"({ "z":1, "cwd" : "/elsewhere/w",  "a":"/s/VeltoTest/x" })", R"("/s/VeltoTest")",
          R"([1,2])", R"({"path":"/s/VeltoTestOther/x","uri":"relative/x"})"}) {
        EXPECT_EQ(Relocation::structuredJSON(unchanged, mapping), unchanged);
    }
    EXPECT_THROW(Relocation::structuredJSON("{\"cwd\":", mapping), base::JsonError);
}

TEST_F(IdentityDatabaseRelocationTest, NothingToMapGivesNoEditsAndLeavesNoScratch) {
    {
        auto db = openDatabase(database);
        createSchema(*db);
        insert(*db, "session", "directory", "s1", "/home/someone/project");
        insert(*db, "message", "data", "m1", R"({"cwd":"/home/someone","role":"user"})");
        insert(*db, "project", "worktree", "p1", "relative/VeltoTest");
    }
    const std::string before = test::readFile(database);

    EXPECT_TRUE(Relocation::edits(from, to, environment()).empty());
    EXPECT_TRUE(Relocation::relocate(database, from, to, environment()).empty());
    EXPECT_EQ(test::readFile(database), before);
    EXPECT_TRUE(scratchLeft(folder).empty());
}

TEST_F(IdentityDatabaseRelocationTest, PathColumnsAndDocumentsMoveToTheNewFolder) {
    const std::string old = from.string();
    const std::string document = R"({"role":"user","cwd":")" + old + R"(/work","attachments":[")" +
                                 old + R"(/a.png"],"n":1})";
    const std::string untouched = R"({ "role" : "user",   "cwd" : "/home/someone" })";
    {
        auto db = openDatabase(database);
        createSchema(*db);
        // A table the relocation names, without any column it rewrites.
        db->execute("CREATE TABLE project_directory (id TEXT PRIMARY KEY, label TEXT)");
        db->execute("INSERT INTO project_directory VALUES ('d1', ?)", {DatabaseValue::text(old)});
        insert(*db, "session", "directory", "equal", old);
        insert(*db, "session", "directory", "below", old + "/bubbles/x y");
        insert(*db, "session", "directory", "prefix", old + "Other/x");
        insert(*db, "session", "directory", "elsewhere", "/home/someone");
        insert(*db, "session", "title", "title", old + "/t");
        // A name that is no UTF-8 cannot be told below the folder; it stays as it is.
        insert(*db, "session", "directory", "bytes", old + "/\xff\xfe");
        insert(*db, "project", "worktree", "url", "file://" + old + "/bubbles/w/");
        insert(*db, "message", "data", "document", document);
        insert(*db, "part", "data", "untouched", untouched);
    }
    ::chmod(database.c_str(), 0640);
    const std::string live = test::readFile(database);

    const auto edits = Relocation::relocate(database, from, to, environment());
    ASSERT_EQ(edits.size(), 1u);
    const IdentityRelocation::Edit& edit = edits[0];
    EXPECT_EQ(edit.relative, "bubbles/4B2D/engine-state/opencode/opencode.db");
    EXPECT_EQ(edit.before, sha(live));
    EXPECT_EQ(edit.remove, std::optional<bool>(false));
    EXPECT_EQ(edit.permissions, 0640);
    // The copy is one self-contained file in rollback-journal mode (header bytes 18 and 19).
    ASSERT_GT(edit.data.size(), 100u);
    EXPECT_EQ(edit.data[18], 1);
    EXPECT_EQ(edit.data[19], 1);

    EXPECT_EQ(test::readFile(database), live);
    EXPECT_TRUE(scratchLeft(folder).empty());

    auto copy = openCopy(edit);
    const std::string moved = to.string();
    EXPECT_EQ(valueOf(*copy, "session", "directory", "equal"), moved);
    EXPECT_EQ(valueOf(*copy, "session", "directory", "below"), moved + "/bubbles/x y");
    EXPECT_EQ(valueOf(*copy, "session", "directory", "prefix"), old + "Other/x");
    EXPECT_EQ(valueOf(*copy, "session", "directory", "elsewhere"), "/home/someone");
    EXPECT_EQ(valueOf(*copy, "session", "title", "title"), old + "/t");
    EXPECT_EQ(copy->query("SELECT directory = ? FROM session WHERE id = 'bytes'",
                          {DatabaseValue::text(old + "/\xff\xfe")})[0][0],
              DatabaseValue::integer(1));
    EXPECT_EQ(valueOf(*copy, "project", "worktree", "url"), "file://" + moved + "/bubbles/w/");
    EXPECT_EQ(valueOf(*copy, "project_directory", "label", "d1"), old);
    EXPECT_EQ(valueOf(*copy, "part", "data", "untouched"), untouched);
    LibraryPathMapping mapping{{{from, to}}};
    EXPECT_EQ(valueOf(*copy, "message", "data", "document"),
              Relocation::structuredJSON(document, mapping));
    EXPECT_EQ(valueOf(*copy, "message", "data", "document").back(), '\n');
}

TEST_F(IdentityDatabaseRelocationTest, ADocumentThatIsNoJsonKeepsItsTextAndTheRestMoves) {
    const std::string old = from.string();
    {
        auto db = openDatabase(database);
        createSchema(*db);
        insert(*db, "message", "data", "torn", R"({"cwd":")" + old);
        insert(*db, "message", "data", "plain", "not json at all");
        insert(*db, "message", "data", "good", R"({"cwd":")" + old + R"("})");
    }
    const auto edits = Relocation::relocate(database, from, to, environment());
    ASSERT_EQ(edits.size(), 1u);
    auto copy = openCopy(edits[0]);
    EXPECT_EQ(valueOf(*copy, "message", "data", "torn"), R"({"cwd":")" + old);
    EXPECT_EQ(valueOf(*copy, "message", "data", "plain"), "not json at all");
    EXPECT_EQ(
        valueOf(*copy, "message", "data", "good"), "{\n  \"cwd\" : \"" + [&] {
            std::string escaped;
            for (char c : to.string()) {
                if (c == '/') escaped += '\\';
                escaped += c;
            }
            return escaped;
        }() + "\"\n}\n");
}

TEST_F(IdentityDatabaseRelocationTest, MissingTablesAreSkipped) {
    {
        auto db = openDatabase(database);
        db->execute("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT)");
        insert(*db, "session", "directory", "s", from.string() + "/x");
    }
    const auto edits = Relocation::relocate(database, from, to, environment());
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(valueOf(*openCopy(edits[0]), "session", "directory", "s"), to.string() + "/x");
}

// A database the agent left in write-ahead-log mode: the rows are only in the "-wal" file.
TEST_F(IdentityDatabaseRelocationTest, ADatabaseWithItsLogIsCopiedWithTheLoggedRows) {
    auto writer = openDatabase(database);
    writer->query("PRAGMA journal_mode=WAL");
    writer->execute("PRAGMA wal_autocheckpoint=0");
    createSchema(*writer);
    for (int i = 0; i < 50; ++i) {
        insert(*writer, "session", "directory", "s" + std::to_string(i),
               from.string() + "/bubbles/b" + std::to_string(i));
    }
    ASSERT_GT(fs::file_size(database.string() + "-wal"), 0u);
    ASSERT_TRUE(fs::exists(database.string() + "-shm"));
    // Nothing checkpointed: the database file itself does not hold the rows yet.
    {
        auto immutable = SQLiteConnection::openImmutable(database);
        EXPECT_TRUE(immutable->query("SELECT name FROM sqlite_master").empty());
    }
    const std::string live = test::readFile(database);
    const std::string log = test::readFile(database.string() + "-wal");

    const auto edits = Relocation::edits(from, to, environment());
    ASSERT_EQ(edits.size(), 3u);
    const std::string relative = "bubbles/4B2D/engine-state/opencode/opencode.db";
    EXPECT_EQ(edits[0].relative, relative);
    EXPECT_EQ(edits[0].remove, std::optional<bool>(false));
    EXPECT_EQ(edits[0].before, sha(live));
    // The copy no longer expects a log beside it: its header says rollback journal.
    ASSERT_GT(edits[0].data.size(), 100u);
    EXPECT_EQ(edits[0].data[18], 1);
    EXPECT_EQ(edits[0].data[19], 1);
    EXPECT_EQ(edits[1].relative, relative + "-wal");
    EXPECT_EQ(edits[1].remove, std::optional<bool>(true));
    EXPECT_EQ(edits[1].before, sha(log));
    EXPECT_TRUE(edits[1].data.empty());
    EXPECT_EQ(edits[2].relative, relative + "-shm");
    EXPECT_EQ(edits[2].remove, std::optional<bool>(true));
    EXPECT_TRUE(edits[2].data.empty());

    // The live database and its log were only read.
    EXPECT_EQ(test::readFile(database), live);
    EXPECT_EQ(test::readFile(database.string() + "-wal"), log);
    EXPECT_TRUE(scratchLeft(folder).empty());

    auto copy = openCopy(edits[0]);
    EXPECT_EQ(copy->query("SELECT COUNT(*) FROM session")[0][0], DatabaseValue::integer(50));
    EXPECT_EQ(valueOf(*copy, "session", "directory", "s7"), to.string() + "/bubbles/b7");
}

// The plan applied in its order (the database before its side files), then opened again.
TEST_F(IdentityDatabaseRelocationTest, AppliedEditsLeaveTheRelocatedDatabaseWithoutItsLog) {
    {
        auto writer = openDatabase(database);
        writer->query("PRAGMA journal_mode=WAL");
        createSchema(*writer);
        insert(*writer, "session", "directory", "s", from.string() + "/w");
        // Closed as the agent may leave it: without folding its log into the file.
        ASSERT_EQ(velto_sqlite3_db_config_int(writer->pointer(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE,
                                              1, nullptr),
                  SQLITE_OK);
    }
    ASSERT_TRUE(fs::exists(database.string() + "-wal"));

    auto edits = Relocation::edits(from, to, environment());
    ASSERT_EQ(edits.size(), 3u);
    std::ranges::sort(edits, {}, &IdentityRelocation::Edit::relative);
    for (const auto& edit : edits)
        edit.apply(from, environment());
    for (const auto& edit : edits)
        edit.apply(from, environment());

    EXPECT_FALSE(fs::exists(database.string() + "-wal"));
    EXPECT_FALSE(fs::exists(database.string() + "-shm"));
    auto reopened = openDatabase(database);
    EXPECT_EQ(valueOf(*reopened, "session", "directory", "s"), to.string() + "/w");
}

TEST_F(IdentityDatabaseRelocationTest, ALogThatChangesBeforeTheRecheckIsAConflict) {
    auto writer = openDatabase(database);
    writer->query("PRAGMA journal_mode=WAL");
    writer->execute("PRAGMA wal_autocheckpoint=0");
    createSchema(*writer);
    insert(*writer, "session", "directory", "s", from.string() + "/w");

    // The agent writes once more after the files were read, before the copy is checked.
    const fs::path scratch = Relocation::scratchOf(database);
    int written = 0;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        if (url == scratch && written++ == 0) {
            insert(*writer, "session", "directory", "late", from.string() + "/late");
        }
    });
    const auto error = errorOf<JournalError>([&] {
        JournalTestHooks::reading().withValue(
            hook, [&] { Relocation::relocate(database, from, to, environment()); });
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, JournalError::conflict(database.string() + "-wal"));
    EXPECT_EQ(error->userMessage(),
              "「opencode.db-wal」刚被移动或改名，这次操作已停止，请检查当前位置");
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(scratchLeft(folder).empty());
}

TEST_F(IdentityDatabaseRelocationTest, EveryFileIsShownToTheReadingHookFirst) {
    {
        auto db = openDatabase(database);
        createSchema(*db);
        insert(*db, "session", "directory", "s", from.string());
    }
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [&](const fs::path& url) { seen.push_back(url); });
    JournalTestHooks::reading().withValue(
        hook, [&] { Relocation::relocate(database, from, to, environment()); });
    const fs::path scratch = Relocation::scratchOf(database);
    EXPECT_EQ(seen,
              (std::vector<fs::path>{database, database.string() + "-wal",
                                     database.string() + "-shm", scratch, scratch.string() + "-wal",
                                     scratch.string() + "-shm", scratch.string() + "-journal"}));

    // A refusal by the hook stops the relocation before anything is created.
    auto refuse = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        if (url == scratch) throw JournalError::busy();
    });
    const auto error = errorOf<JournalError>([&] {
        JournalTestHooks::reading().withValue(
            refuse, [&] { Relocation::relocate(database, from, to, environment()); });
    });
    EXPECT_EQ(error, JournalError::busy());
    EXPECT_TRUE(scratchLeft(folder).empty());
}

TEST_F(IdentityDatabaseRelocationTest, AScratchLeftByAnEarlierRunIsReplaced) {
    {
        auto db = openDatabase(database);
        createSchema(*db);
        insert(*db, "session", "directory", "s", from.string() + "/w");
    }
    const fs::path scratch = Relocation::scratchOf(database);
    EXPECT_EQ(scratch.filename(), "opencode.db.identity-tmp");
    test::writeFile(scratch, "half a copy");
    test::writeFile(scratch.string() + "-journal", "a journal of the half copy");

    const auto edits = Relocation::relocate(database, from, to, environment());
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(valueOf(*openCopy(edits[0]), "session", "directory", "s"), to.string() + "/w");
    EXPECT_TRUE(scratchLeft(folder).empty());
}

TEST_F(IdentityDatabaseRelocationTest, AFileThatIsNoDatabaseFailsAndLeavesNoScratch) {
    test::writeFile(database, std::string(8192, 'x'));
    const auto error = errorOf<Relocation::Failure>(
        [&] { Relocation::relocate(database, from, to, environment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, Relocation::Failure::database());
    EXPECT_TRUE(error->userMessage().empty());
    EXPECT_TRUE(scratchLeft(folder).empty());
}

TEST_F(IdentityDatabaseRelocationTest, ALinkOnADatabasePathIsRefused) {
    const fs::path elsewhere = dir / "elsewhere.db";
    {
        auto db = openDatabase(elsewhere);
        createSchema(*db);
        insert(*db, "session", "directory", "s", from.string());
    }
    fs::create_symlink(elsewhere, database);
    const auto error =
        errorOf<JournalError>([&] { Relocation::relocate(database, from, to, environment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
}

TEST(IdentityDatabaseRelocationSearch, OnlyDatabasesInTheAgentsFoldersAreFound) {
    test::TempDir dir;
    // A user folder named like one of the agent's folders above the support folder counts
    // for nothing.
    const fs::path from = dir / "engine-state/VeltoTest";
    const fs::path to = dir / "engine-state/Velto";
    const auto makeDatabase = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        auto db = openDatabase(file);
        createSchema(*db);
        insert(*db, "session", "directory", "s", from.string() + "/w");
    };
    const std::vector<std::string> found = {
        "Velto Data.veltodata/bubbles/B2/engine-state/x/opencode.db",
        "agents/profiles/p1/opencode.db",
        "bubbles/B1/engine-state/opencode.db",
    };
    for (const std::string& relative : found)
        makeDatabase(from / relative);
    for (const std::string relative : {
             "bubbles/B1/engine-state/node_modules/opencode.db",
             "bubbles/B1/engine-state/cache/opencode.db",
             "bubbles/B1/engine-state/snapshot/opencode.db",
             "bubbles/B1/engine-state/blobs/opencode.db",
             "bubbles/B1/other/opencode.db",
             "engine-state/opencode.db",
             "agents/engine-state/opencode.db",
         }) {
        makeDatabase(from / relative);
    }
    makeDatabase(dir / "outside/engine-state/opencode.db");
    fs::create_symlink(dir / "outside", from / "bubbles/B1/engine-state/linked");
    fs::create_directories(from / "bubbles/B4/engine-state");
    fs::create_symlink(dir / "outside/engine-state/opencode.db",
                       from / "bubbles/B4/engine-state/opencode.db");
    // A folder named like the database is no database.
    fs::create_directories(from / "bubbles/B3/engine-state/opencode.db");

    std::vector<std::string> relatives;
    for (const auto& edit : Relocation::edits(from, to, environment()))
        relatives.push_back(edit.relative);
    std::ranges::sort(relatives);
    EXPECT_EQ(relatives, found);
}

TEST(IdentityDatabaseRelocationSearch, ASearchRootBehindALinkIsRefused) {
    test::TempDir dir;
    const fs::path from = dir / "VeltoTest";
    fs::create_directories(dir / "real/bubbles");
    fs::create_directories(from);
    fs::create_symlink(dir / "real/bubbles", from / "bubbles");
    const auto error =
        errorOf<JournalError>([&] { Relocation::edits(from, dir / "Velto", environment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
}

}  // namespace
}  // namespace velto::core
