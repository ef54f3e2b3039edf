#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"
#include "VeltoStorage/Database/SQLiteStatement.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::storageErrorOf;

constexpr int kReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

std::shared_ptr<SQLiteConnection> openFile(const fs::path& path, int flags = kReadWriteCreate) {
    return SQLiteConnection::open(path, path.string(), flags);
}

TEST(DatabaseValue, EqualityIsByCaseAndContents) {
    EXPECT_EQ(DatabaseValue::integer(3), DatabaseValue::integer(3));
    EXPECT_NE(DatabaseValue::integer(3), DatabaseValue::integer(4));
    EXPECT_NE(DatabaseValue::integer(0), DatabaseValue::null());
    EXPECT_NE(DatabaseValue::text(""), DatabaseValue::blob({}));
    EXPECT_NE(DatabaseValue::text(""), DatabaseValue::null());
    EXPECT_NE(DatabaseValue::blob({}), DatabaseValue::null());
    EXPECT_EQ(DatabaseValue::blob({1, 2}), DatabaseValue::blob({1, 2}));
    EXPECT_NE(DatabaseValue::blob({1, 2}), DatabaseValue::blob({1, 3}));
    EXPECT_EQ(DatabaseValue::null(), DatabaseValue::null());
    EXPECT_EQ(DatabaseValue::integer(7).asInteger(), 7);
    EXPECT_EQ(DatabaseValue::text("7").asInteger(), std::nullopt);
    EXPECT_EQ(DatabaseValue::integer(7).asText(), nullptr);
}

TEST(SQLiteConnection, ValuesRoundTripUnchanged) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "values.sqlite");
    connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    const std::vector<DatabaseValue> cases = {
        DatabaseValue::integer(0),
        DatabaseValue::integer(INT64_MIN),
        DatabaseValue::integer(INT64_MAX),
        DatabaseValue::text(""),
        DatabaseValue::text("plain"),
        DatabaseValue::text("中文 text"),
        DatabaseValue::text(std::string("nul\0inside", 10)),
        DatabaseValue::blob({}),
        DatabaseValue::blob({0, 0xff, 0, 1}),
        DatabaseValue::null(),
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        connection->execute("INSERT INTO t (id, v) VALUES (?, ?)",
                            {DatabaseValue::integer(static_cast<int64_t>(i)), cases[i]});
    }
    const auto rows = connection->query("SELECT v FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 1u);
        EXPECT_EQ(rows[i][0], cases[i]) << "case " << i;
    }
}

TEST(SQLiteConnection, EmptyBlobIsStoredAsBlobNotNull) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "blob.sqlite");
    connection->execute("CREATE TABLE t (v)");
    connection->execute("INSERT INTO t VALUES (?)", {DatabaseValue::blob({})});
    const auto rows = connection->query("SELECT typeof(v), length(v), v IS NULL FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DatabaseRow{DatabaseValue::text("blob"), DatabaseValue::integer(0),
                                    DatabaseValue::integer(0)}));
}

TEST(SQLiteConnection, ColumnsOutsideTheValueModelFailAsIo) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "refused.sqlite");
    const std::string url = (dir / "refused.sqlite").string();
    struct Case {
        const char* sql;
    };
    const Case cases[] = {
        {"SELECT 1.5"},
        {"SELECT CAST(x'ff' AS TEXT)"},      // not UTF-8
        {"SELECT CAST(x'c0af' AS TEXT)"},    // overlong encoding of "/"
        {"SELECT CAST(x'eda080' AS TEXT)"},  // a UTF-16 surrogate
        {"SELECT 1, 'fine', CAST(x'80' AS TEXT)"},
    };
    for (const Case& c : cases) {
        auto error = storageErrorOf([&] { connection->query(c.sql); });
        ASSERT_TRUE(error) << c.sql;
        EXPECT_EQ(*error, StorageError::io(url, EIO)) << c.sql;
    }
}

TEST(SQLiteConnection, ResultCodesMapToStorageErrors) {
    velto::test::TempDir dir;
    const fs::path path = dir / "codes.sqlite";
    auto connection = openFile(path);
    const std::string url = path.string();
    struct Case {
        int code;
        StorageError expected;
    };
    const Case cases[] = {
        {SQLITE_BUSY, StorageError::databaseBusy(url)},
        {SQLITE_BUSY_SNAPSHOT, StorageError::databaseBusy(url)},
        {SQLITE_LOCKED, StorageError::databaseBusy(url)},
        {SQLITE_LOCKED_SHAREDCACHE, StorageError::databaseBusy(url)},
        {SQLITE_PERM, StorageError::io(url, EACCES)},
        {SQLITE_AUTH, StorageError::io(url, EACCES)},
        {SQLITE_NOMEM, StorageError::io(url, ENOMEM)},
        {SQLITE_READONLY, StorageError::io(url, EROFS)},
        {SQLITE_READONLY_DBMOVED, StorageError::io(url, EROFS)},
        {SQLITE_FULL, StorageError::io(url, ENOSPC)},
        {SQLITE_IOERR_FSYNC, StorageError::io(url, EIO)},
        {SQLITE_CANTOPEN, StorageError::io(url, EIO)},
        {SQLITE_MISMATCH, StorageError::io(url, EIO)},
        {SQLITE_ERROR, StorageError::io(url, EIO)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection->error(c.code), c.expected) << "code " << c.code;
    }
    // Corruption carries SQLite's message for the connection.
    EXPECT_EQ(connection->error(SQLITE_CORRUPT).kind(), StorageError::Kind::databaseDamaged);
    EXPECT_EQ(connection->error(SQLITE_NOTADB).kind(), StorageError::Kind::databaseDamaged);
    EXPECT_EQ(connection->error(SQLITE_CORRUPT_INDEX).location(), url);
}

TEST(SQLiteConnection, ClosedConnectionUsesFallbackNumbersAndRefusesWork) {
    velto::test::TempDir dir;
    const fs::path path = dir / "closed.sqlite";
    auto connection = openFile(path);
    connection->close();
    connection->close();
    EXPECT_EQ(connection->pointer(), nullptr);
    EXPECT_EQ(connection->error(SQLITE_FULL), StorageError::io(path.string(), ENOSPC));
    EXPECT_EQ(connection->error(SQLITE_NOTADB).kind(), StorageError::Kind::databaseDamaged);
    EXPECT_EQ(storageErrorOf([&] { connection->query("SELECT 1"); }),
              StorageError::io(path.string(), EBADF));
    EXPECT_FALSE(connection->inTransaction());
}

TEST(SQLiteConnection, StatementsThatCannotRunFailAsIo) {
    velto::test::TempDir dir;
    const fs::path path = dir / "bad.sqlite";
    auto connection = openFile(path);
    const std::string url = path.string();
    EXPECT_EQ(storageErrorOf([&] { connection->query(""); }), StorageError::io(url, EINVAL));
    EXPECT_EQ(storageErrorOf([&] { connection->execute("  -- nothing\n"); }),
              StorageError::io(url, EINVAL));
    EXPECT_EQ(storageErrorOf([&] { connection->query("SELEC 1"); }), StorageError::io(url, EIO));
    // More values than parameters: the bind fails and the statement is discarded.
    EXPECT_EQ(
        storageErrorOf([&] {
            connection->query("SELECT ?", {DatabaseValue::integer(1), DatabaseValue::integer(2)});
        }),
        StorageError::io(url, EIO));
    // A failing step reports the connection's extended code.
    connection->execute("CREATE TABLE t (v INTEGER NOT NULL)");
    EXPECT_EQ(storageErrorOf([&] { connection->execute("INSERT INTO t VALUES (NULL)"); }),
              StorageError::io(url, EIO));
    // Only the first statement of a text runs.
    connection->execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    EXPECT_EQ(connection->query("SELECT count(*) FROM t"),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(1)}}));
}

TEST(SQLiteConnection, CompetingWriterIsBusyAtOnce) {
    velto::test::TempDir dir;
    const fs::path path = dir / "busy.sqlite";
    auto first = openFile(path);
    auto second = openFile(path);
    first->execute("CREATE TABLE t (v)");
    first->execute("BEGIN IMMEDIATE");
    first->execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(storageErrorOf([&] { second->execute("BEGIN IMMEDIATE"); }),
              StorageError::databaseBusy(path.string()));
    first->execute("COMMIT");
    second->execute("BEGIN IMMEDIATE");
    second->execute("COMMIT");
}

TEST(SQLiteConnection, WritingIntoAFileThatIsNoDatabaseIsDamage) {
    velto::test::TempDir dir;
    const fs::path path = dir / "text.sqlite";
    velto::test::writeFile(path, std::string(4096, 'x'));
    auto connection = openFile(path);
    auto error = storageErrorOf([&] { connection->execute("CREATE TABLE t (v)"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, StorageError::databaseDamaged(path.string(), "file is not a database"));
}

TEST(SQLiteConnection, OpenInMissingFolderReportsTheSystemError) {
    velto::test::TempDir dir;
    const fs::path path = dir / "missing" / "db.sqlite";
    EXPECT_EQ(storageErrorOf([&] { openFile(path); }), StorageError::io(path.string(), ENOENT));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(SQLiteConnection, ImmutableFilenameEncodesEverythingOutsideTheSafeSet) {
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/a/b-c_d.e~f/DB9.sqlite", "file:/a/b-c_d.e~f/DB9.sqlite?immutable=1"},
        {"/with space/x", "file:/with%20space/x?immutable=1"},
        {"/数据", "file:/%E6%95%B0%E6%8D%AE?immutable=1"},
        {"/q?a=1#frag%", "file:/q%3Fa%3D1%23frag%25?immutable=1"},
        {"relative/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SQLiteConnection::immutableFilename(c.path), c.expected) << c.path;
    }
}

TEST(SQLiteConnection, ImmutableOpenReadsAwkwardPathsAndCreatesNothing) {
    velto::test::TempDir dir;
    const fs::path folder = dir / "a folder 中文 ?#%";
    fs::create_directories(folder);
    const fs::path path = folder / "数据 base.sqlite";
    {
        auto writer = openFile(path);
        writer->execute("PRAGMA application_id = 42");
    }
    const auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    auto reader = SQLiteConnection::openImmutable(path);
    EXPECT_EQ(reader->query("PRAGMA application_id"),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(42)}}));
    EXPECT_EQ(storageErrorOf([&] { reader->execute("PRAGMA application_id = 1"); }).value().kind(),
              StorageError::Kind::io);
    reader.reset();
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before);
    EXPECT_EQ(storageErrorOf([] { SQLiteConnection::openImmutable("relative.sqlite"); }),
              StorageError::io("relative.sqlite", EINVAL));
}

TEST(SQLiteConnection, StatementKeepsItsConnectionAlive) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "alive.sqlite");
    SQLiteStatement statement(connection, "SELECT 5");
    std::weak_ptr<SQLiteConnection> weak = connection;
    connection.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(statement.rows(), (std::vector<DatabaseRow>{{DatabaseValue::integer(5)}}));
}

TEST(SQLiteConnection, BackupCopiesTheLoggedRowsIntoAFileOfItsOwn) {
    velto::test::TempDir dir;
    const fs::path source = dir / "source.sqlite";
    const fs::path copy = dir / "copy.sqlite";
    auto writer = openFile(source);
    writer->query("PRAGMA journal_mode=WAL");
    writer->execute("PRAGMA wal_autocheckpoint=0");
    writer->execute("CREATE TABLE t (v)");
    for (int i = 0; i < 20; ++i)
        writer->execute("INSERT INTO t VALUES (?)", {DatabaseValue::integer(i)});
    const std::string log = velto::test::readFile(source.string() + "-wal");

    auto reader = openFile(source, SQLITE_OPEN_READONLY);
    auto destination = openFile(copy);
    reader->backupInto(*destination);
    destination->close();
    reader->close();

    // The rows were only in the log; the copy holds them without one.
    EXPECT_EQ(velto::test::readFile(source.string() + "-wal"), log);
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    auto copied = SQLiteConnection::openImmutable(copy);
    EXPECT_EQ(
        copied->query("SELECT COUNT(*), SUM(v) FROM t"),
        (std::vector<DatabaseRow>{{DatabaseValue::integer(20), DatabaseValue::integer(190)}}));
}

TEST(SQLiteConnection, BackupFailuresNameTheDestination) {
    velto::test::TempDir dir;
    const fs::path copy = dir / "copy.sqlite";

    const fs::path garbage = dir / "garbage.sqlite";
    velto::test::writeFile(garbage, std::string(4096, 'x'));
    auto error = storageErrorOf(
        [&] { openFile(garbage, SQLITE_OPEN_READONLY)->backupInto(*openFile(copy)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::databaseDamaged);
    EXPECT_EQ(error->location(), copy.string());

    const fs::path source = dir / "source.sqlite";
    openFile(source)->execute("CREATE TABLE t (v)");
    auto destination = openFile(copy);
    auto holder = openFile(copy);
    holder->execute("BEGIN EXCLUSIVE");
    EXPECT_EQ(storageErrorOf([&] { openFile(source)->backupInto(*destination); }),
              StorageError::databaseBusy(copy.string()));
    holder->execute("COMMIT");

    auto closed = openFile(source);
    closed->close();
    EXPECT_EQ(storageErrorOf([&] { closed->backupInto(*destination); }),
              StorageError::io(source.string(), EBADF));
}

TEST(SQLiteStatement, TextGivesEveryValueAsSQLiteSpellsIt) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "text.sqlite");
    connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    connection->execute(
        "INSERT INTO t VALUES (1, 42), (2, 'caf\xc3\xa9'), (3, x'ff00fe'), "
        "(4, NULL), (5, 1.5), (6, ''), (7, x'')");
    SQLiteStatement statement(connection, "SELECT id, v FROM t ORDER BY id");
    std::vector<std::optional<std::string>> texts;
    while (statement.step() == SQLITE_ROW) {
        EXPECT_EQ(statement.integer(0), static_cast<std::int64_t>(texts.size() + 1));
        const auto text = statement.text(1);
        texts.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
    }
    const std::vector<std::optional<std::string>> expected = {
        "42", "caf\xc3\xa9", std::string("\xff\x00\xfe", 3), std::nullopt, "1.5", "", ""};
    EXPECT_EQ(texts, expected);
}

TEST(SQLiteStatement, ReboundStatementRunsAgainWithOnlyTheNewValues) {
    velto::test::TempDir dir;
    auto connection = openFile(dir / "rebind.sqlite");
    connection->execute("CREATE TABLE t (a, b)");
    SQLiteStatement insert(connection, "INSERT INTO t VALUES (?, ?)",
                           {DatabaseValue::integer(1), DatabaseValue::text("one")});
    insert.run();
    insert.rebind({DatabaseValue::integer(2), DatabaseValue::text("two")});
    insert.run();
    // A parameter not bound again holds nothing from the run before.
    insert.rebind({DatabaseValue::integer(3)});
    insert.run();
    EXPECT_EQ(connection->query("SELECT a, b FROM t ORDER BY a"),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(1), DatabaseValue::text("one")},
                                        {DatabaseValue::integer(2), DatabaseValue::text("two")},
                                        {DatabaseValue::integer(3), DatabaseValue::null()}}));

    // After a failed run the statement can still be rebound and run.
    connection->execute("CREATE TABLE u (v UNIQUE)");
    SQLiteStatement unique(connection, "INSERT INTO u VALUES (?)", {DatabaseValue::integer(1)});
    unique.run();
    unique.rebind({DatabaseValue::integer(1)});
    EXPECT_TRUE(storageErrorOf([&] { unique.run(); }));
    unique.rebind({DatabaseValue::integer(2)});
    unique.run();
    EXPECT_EQ(connection->query("SELECT COUNT(*) FROM u")[0][0], DatabaseValue::integer(2));
}

TEST(SQLiteFallbackErrorNumber, CoversTheTable) {
    struct Case {
        int code;
        int expected;
    };
    const Case cases[] = {{SQLITE_PERM, EACCES},
                          {SQLITE_AUTH, EACCES},
                          {SQLITE_NOMEM, ENOMEM},
                          {SQLITE_READONLY, EROFS},
                          {SQLITE_FULL, ENOSPC},
                          {SQLITE_IOERR_WRITE, EIO},
                          {SQLITE_READONLY_ROLLBACK, EROFS},
                          {SQLITE_OK, EIO}};
    for (const Case& c : cases)
        EXPECT_EQ(sqliteFallbackErrorNumber(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace velto::storage
