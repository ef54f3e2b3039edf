#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Database/Database.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/StorageErrors.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::FaultInjectingFileSystem;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;

const Database::Format kFormat{7, 1};

class TestRecorder : public SyncRecorder {
public:
    SyncAnswer answer = SyncAnswer::dedicated;
    std::function<void()> fail;

    SyncAnswer requested(const fs::path& url, const SyncRequest& request) override {
        std::lock_guard guard(mutex_);
        requests_.emplace_back(url, request);
        if (fail) fail();
        return answer;
    }
    std::vector<std::pair<fs::path, SyncRequest>> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<fs::path, SyncRequest>> requests_;
};

StorageEnvironment realEnvironment(std::shared_ptr<FileSystem> fileSystem = realFileSystem()) {
    return StorageEnvironment::system(std::move(fileSystem));
}

StorageEnvironment recordingEnvironment(std::shared_ptr<TestRecorder> recorder) {
    return StorageEnvironment::system(realFileSystem(),
                                      StorageEnvironment::SyncPolicy::recordOnly(recorder));
}

// A folder with a database path, its writer lock and the usual openers.
struct Store {
    velto::test::TempDir dir;
    fs::path url = dir / "changes.sqlite";
    fs::path readers = dir / ".readers";
    fs::path anchorURL = dir / "writer.lock";

    std::unique_ptr<Database> writer(const StorageEnvironment& environment = realEnvironment(),
                                     bool create = true, Database::Format format = kFormat,
                                     std::shared_ptr<ExclusiveLock> anchor = nullptr) {
        if (!anchor) anchor = anchorFor();
        return Database::open(url, Database::Access::readWrite(create, anchor), format,
                              environment);
    }
    std::unique_ptr<Database> reader(Database::Format format = kFormat) {
        return Database::open(url, Database::Access::readOnly(), format, realEnvironment());
    }
    std::shared_ptr<ExclusiveLock> anchorFor() {
        if (auto held = anchor_.lock(); held && held->isHeld()) return held;
        auto fresh = ExclusiveLock::acquire(anchorURL, realFileSystem());
        anchor_ = fresh;
        return fresh;
    }
    // A stamped database with table t holding `rows` integers, closed again.
    void prepare(int rows = 1) {
        auto db = writer();
        db->transaction(Durability::visible, [&](Transaction& tx) {
            tx.setFormat(kFormat);
            tx.execute("CREATE TABLE t (v)");
            for (int i = 0; i < rows; ++i)
                tx.execute("INSERT INTO t VALUES (?)", {DatabaseValue::integer(i)});
        });
        db->checkpointAndClose();
    }
    bool exists(const std::string& suffix) const { return fs::exists(url.string() + suffix); }

private:
    std::weak_ptr<ExclusiveLock> anchor_;
};

std::int64_t countRows(Database& db) {
    return *db.read([](Transaction& tx) { return tx.query("SELECT count(*) FROM t"); })[0][0]
                .asInteger();
}

// Writes a database file outside this layer, with the given stamp.
void writeRawDatabase(const fs::path& url, std::int32_t applicationID, std::int32_t version) {
    auto connection =
        SQLiteConnection::open(url, url.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    connection->execute(fmt::format("PRAGMA application_id = {}", applicationID));
    connection->execute(fmt::format("PRAGMA user_version = {}", version));
    connection->execute("CREATE TABLE t (v)");
}

TEST(DatabaseOpen, ReaderWithoutDatabaseGetsNothing) {
    Store store;
    EXPECT_EQ(store.reader(), nullptr);
    EXPECT_TRUE(fs::is_empty(store.dir.path()));
    // With ".readers" but still no database, also nothing (and the lock is let go).
    velto::test::writeFile(store.readers, "");
    EXPECT_EQ(store.reader(), nullptr);
    EXPECT_TRUE(ExclusiveLock::acquire(store.readers, realFileSystem())->isHeld());
}

TEST(DatabaseOpen, ReaderWithDatabaseButNoReadersLockFails) {
    for (const std::string& contents : {std::string(), std::string(4096, 'x')}) {
        Store store;
        velto::test::writeFile(store.url, contents);
        EXPECT_EQ(storageErrorOf([&] { store.reader(); }),
                  StorageError::io(store.readers.string(), ENOENT));
    }
}

TEST(DatabaseOpen, WriterCreatesReadersLockAndRunsInWalMode) {
    Store store;
    std::unique_ptr<Database> db;
    {
        const mode_t previous = ::umask(0277);
        db = store.writer();
        ::umask(previous);
    }
    ASSERT_TRUE(db);
    struct stat status {};
    ASSERT_EQ(::lstat(store.readers.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_TRUE(fs::exists(store.url));
    EXPECT_EQ(db->read([](Transaction& tx) { return tx.query("PRAGMA journal_mode"); }),
              (std::vector<DatabaseRow>{{DatabaseValue::text("wal")}}));
    EXPECT_EQ(db->read([](Transaction& tx) { return tx.query("PRAGMA foreign_keys"); }),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(1)}}));

    // Unstamped: only a reader expecting application id 0 accepts it.
    EXPECT_EQ(storageErrorOf([&] { store.reader(); }),
              StorageError::databaseDamaged(store.url.string(), "Application ID mismatch"));
    EXPECT_TRUE(store.reader(Database::Format{0, 0}));

    db->transaction(Durability::full, [](Transaction& tx) { tx.setFormat(kFormat); });
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->read([](Transaction& tx) { return tx.query("PRAGMA application_id"); }),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(7)}}));
}

TEST(DatabaseOpen, WriterWithoutCreateOnMissingDatabaseFails) {
    Store store;
    EXPECT_EQ(storageErrorOf([&] { store.writer(realEnvironment(), false); }),
              StorageError::io(store.url.string(), ENOENT));
    EXPECT_FALSE(fs::exists(store.url));
    EXPECT_FALSE(fs::exists(store.readers));
}

TEST(DatabaseOpen, FormatStampIsWrittenWithItsSign) {
    Store store;
    auto db = store.writer(realEnvironment(), true, Database::Format{-3, 9});
    db->transaction(Durability::visible, [](Transaction& tx) {
        tx.setFormat(Database::Format{-3, -5});
    });
    EXPECT_EQ(db->read([](Transaction& tx) {
        return tx.query("SELECT * FROM pragma_application_id, pragma_user_version");
    }),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(-3), DatabaseValue::integer(-5)}}));
}

// Files that must never be used as they are. None of them may be changed by the attempt,
// and the check must not leave SQLite's side files behind.
TEST(DatabaseReliability, DamagedForeignAndNewerFilesAreRefusedUntouched) {
    std::mt19937 random(1234);
    std::string noise(8192, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<StorageError(const fs::path&)> expected;
    };
    const Case cases[] = {
        {"empty file", [](const fs::path& url) { velto::test::writeFile(url, ""); },
         [](const fs::path& url) {
             return StorageError::databaseDamaged(url.string(), "Empty database file");
         }},
        {"random bytes", [&](const fs::path& url) { velto::test::writeFile(url, noise); },
         [](const fs::path& url) {
             return StorageError::databaseDamaged(url.string(), "file is not a database");
         }},
        {"foreign application id", [](const fs::path& url) { writeRawDatabase(url, 99, 1); },
         [](const fs::path& url) {
             return StorageError::databaseDamaged(url.string(), "Application ID mismatch");
         }},
        {"newer version", [](const fs::path& url) { writeRawDatabase(url, 7, 5); },
         [](const fs::path& url) { return StorageError::databaseNewer(url.string(), 5); }},
    };
    for (const Case& c : cases) {
        for (bool asWriter : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (asWriter ? " (writer)" : " (reader)"));
            Store store;
            c.make(store.url);
            velto::test::writeFile(store.readers, "");
            const std::string before = velto::test::readFile(store.url);
            auto error = storageErrorOf([&] {
                if (asWriter) {
                    store.writer();
                } else {
                    store.reader();
                }
            });
            EXPECT_EQ(error, c.expected(store.url));
            EXPECT_EQ(velto::test::readFile(store.url), before);
            EXPECT_FALSE(store.exists("-wal"));
            EXPECT_FALSE(store.exists("-shm"));
            // A failed reader lets its shared lock go.
            EXPECT_TRUE(ExclusiveLock::acquire(store.readers, realFileSystem())->isHeld());
        }
    }
}

TEST(DatabaseReliability, OlderVersionOpens) {
    Store store;
    writeRawDatabase(store.url, 7, 0);
    auto db = store.writer();
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::exists(store.readers));
    EXPECT_TRUE(store.reader());
}

TEST(DatabaseReliability, FormatInTheWriteAheadLogIsSeenByTheCheck) {
    Store store;
    {
        auto db = store.writer();
        db->transaction(Durability::full, [](Transaction& tx) {
            tx.setFormat(kFormat);
            tx.execute("CREATE TABLE t (v)");
        });
        db->abandon();
    }
    ASSERT_TRUE(store.exists("-wal"));
    // The stamp lives only in the log; an immutable check of the main file would see 0.
    auto db = store.writer();
    ASSERT_TRUE(db);
    EXPECT_EQ(countRows(*db), 0);
}

TEST(DatabaseReliability, SecondWriterIsBusyAtOnce) {
    Store store;
    store.prepare();
    auto first = store.writer();
    auto second = store.writer(realEnvironment(), false, kFormat,
                               ExclusiveLock::acquire(store.dir / "other.lock", realFileSystem()));
    first->transaction(Durability::full, [&](Transaction& tx) {
        tx.execute("INSERT INTO t VALUES (10)");
        EXPECT_EQ(storageErrorOf([&] {
                      second->transaction(Durability::full, [](Transaction& inner) {
                          inner.execute("DELETE FROM t");
                      });
                  }),
                  StorageError::databaseBusy(store.url.string()));
    });
    EXPECT_FALSE(second->lastCommit());
    EXPECT_EQ(countRows(*second), 2);
    second->transaction(Durability::full, [](Transaction& tx) { tx.execute("DELETE FROM t"); });
    EXPECT_EQ(countRows(*first), 0);
}

TEST(DatabaseReliability, WriterKilledMidTransactionLeavesTheOldState) {
    Store store;
    store.prepare(3);
    const int status = velto::test::runInChild([&] {
        auto db = store.writer(realEnvironment(), false);
        db->transaction(Durability::full, [&](Transaction& tx) {
            // A tiny cache makes SQLite spill uncommitted pages into the log.
            tx.execute("PRAGMA cache_size = 2");
            tx.execute("DELETE FROM t");
            const DatabaseValue::Blob filler(2000, 0xab);
            for (int i = 0; i < 500; ++i) {
                tx.execute("INSERT INTO t VALUES (?)", {DatabaseValue::blob(filler)});
            }
            ::kill(::getpid(), SIGKILL);
        });
        return 1;
    });
    ASSERT_EQ(status, 128 + SIGKILL);

    auto db = store.writer(realEnvironment(), false);
    EXPECT_EQ(countRows(*db), 3);
    db->transaction(Durability::full,
                    [](Transaction& tx) { tx.execute("INSERT INTO t VALUES (4)"); });
    EXPECT_EQ(countRows(*db), 4);
    db->checkpointAndClose();
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(countRows(*reader), 4);
}

TEST(DatabaseTransaction, FailingBodyLeavesNoTraceAndKeepsLastCommit) {
    Store store;
    store.prepare();
    auto db = store.writer();
    db->transaction(Durability::visible,
                    [](Transaction& tx) { tx.execute("INSERT INTO t VALUES (1)"); });
    const auto before = db->lastCommit();
    ASSERT_TRUE(before);

    struct BodyFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(db->transaction(Durability::full,
                                 [](Transaction& tx) {
                                     tx.execute("INSERT INTO t VALUES (2)");
                                     tx.execute("CREATE TABLE u (v)");
                                     throw BodyFailure("stop");
                                 }),
                 BodyFailure);
    EXPECT_EQ(db->lastCommit(), before);
    EXPECT_EQ(countRows(*db), 2);
    // A failing statement of the body is passed on the same way.
    EXPECT_EQ(storageErrorOf([&] {
                  db->transaction(Durability::full, [](Transaction& tx) {
                      tx.execute("INSERT INTO t VALUES (3)");
                      tx.execute("INSERT INTO missing VALUES (3)");
                  });
              }),
              StorageError::io(store.url.string(), EIO));
    EXPECT_EQ(countRows(*db), 2);
    EXPECT_EQ(db->read([](Transaction& tx) {
        return tx.query("SELECT count(*) FROM sqlite_master WHERE name = 'u'");
    }),
              (std::vector<DatabaseRow>{{DatabaseValue::integer(0)}}));
    // A body may end the transaction itself; nothing is rolled back twice.
    EXPECT_THROW(db->transaction(Durability::full,
                                 [](Transaction& tx) {
                                     tx.execute("ROLLBACK");
                                     throw BodyFailure("after rollback");
                                 }),
                 BodyFailure);
    EXPECT_EQ(db->transaction(Durability::visible, [](Transaction&) { return 42; }), 42);
}

TEST(DatabaseTransaction, CommitReportsWhatTheSyncDid) {
    struct Case {
        bool real;
        SyncAnswer answer;
        Durability durability;
        WriteReceipt::Synced device;
    };
    const Case cases[] = {
        {true, SyncAnswer::dedicated, Durability::visible, WriteReceipt::Synced::notRequested},
        {true, SyncAnswer::dedicated, Durability::full, WriteReceipt::Synced::dedicated},
        {true, SyncAnswer::dedicated, Durability::barrier, WriteReceipt::Synced::dedicated},
        {false, SyncAnswer::dedicated, Durability::full, WriteReceipt::Synced::recordedOnly},
        {false, SyncAnswer::dedicated, Durability::visible, WriteReceipt::Synced::recordedOnly},
        {false, SyncAnswer::fallback, Durability::barrier, WriteReceipt::Synced::fsyncFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "real " << c.real << " durability " << durabilityName(c.durability));
        Store store;
        auto recorder = std::make_shared<TestRecorder>();
        recorder->answer = c.answer;
        auto db = store.writer(c.real ? realEnvironment() : recordingEnvironment(recorder));
        EXPECT_FALSE(db->lastCommit());
        db->transaction(c.durability, [](Transaction& tx) { tx.execute("CREATE TABLE t (v)"); });
        EXPECT_EQ(db->lastCommit(), (Database::Commit{c.durability, c.device}));
        if (!c.real) {
            const auto requests = recorder->requests();
            ASSERT_FALSE(requests.empty());
            // The folder sync of the new ".readers" comes first, then the commit.
            EXPECT_EQ(requests.front().first, store.dir.path());
            EXPECT_EQ(requests.front().second, SyncRequest::directory());
            EXPECT_EQ(requests.back().first, store.url);
            EXPECT_EQ(requests.back().second, SyncRequest::commit(c.durability));
            EXPECT_EQ(db->read([](Transaction& tx) { return tx.query("PRAGMA synchronous"); }),
                      (std::vector<DatabaseRow>{{DatabaseValue::integer(0)}}));
        } else {
            EXPECT_EQ(db->read([](Transaction& tx) { return tx.query("PRAGMA synchronous"); }),
                      (std::vector<DatabaseRow>{{DatabaseValue::integer(2)}}));
        }
    }
}

TEST(DatabaseTransaction, CommitSyncFailuresAreUnconfirmed) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<StorageError(const fs::path&)> expected;
    };
    const Case cases[] = {
        {"posix error", [] { throw std::system_error(ENOSPC, std::generic_category()); },
         [](const fs::path& url) { return StorageError::unconfirmed(url.string(), ENOSPC); }},
        {"other error", [] { throw std::runtime_error("recorder broke"); },
         [](const fs::path& url) { return StorageError::unconfirmed(url.string(), EIO); }},
        {"storage io", [] { throw StorageError::io("/elsewhere", ENOSPC); },
         [](const fs::path& url) { return StorageError::unconfirmed(url.string(), ENOSPC); }},
        {"storage without errno", [] { throw StorageError::lockBusy("/elsewhere"); },
         [](const fs::path& url) { return StorageError::unconfirmed(url.string(), EIO); }},
        {"damage passes", [] { throw StorageError::databaseDamaged("/d", "bad"); },
         [](const fs::path&) { return StorageError::databaseDamaged("/d", "bad"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        auto recorder = std::make_shared<TestRecorder>();
        auto db = store.writer(recordingEnvironment(recorder));
        db->transaction(Durability::full,
                        [](Transaction& tx) { tx.execute("CREATE TABLE t (v)"); });
        ASSERT_TRUE(db->lastCommit());
        recorder->fail = c.fail;
        EXPECT_EQ(storageErrorOf([&] {
                      db->transaction(Durability::full, [](Transaction& tx) {
                          tx.execute("INSERT INTO t VALUES (1)");
                      });
                  }),
                  c.expected(store.url));
        EXPECT_FALSE(db->lastCommit());
        // Committed in SQLite, only its durability is unknown.
        EXPECT_EQ(countRows(*db), 1);
    }
}

TEST(DatabaseTransaction, RealFlushFailureNamesTheDatabase) {
    Store store;
    auto hooked = std::make_shared<FaultInjectingFileSystem>();
    auto anchor = ExclusiveLock::acquire(store.anchorURL, hooked);
    auto db = store.writer(realEnvironment(), true, kFormat, anchor);
    hooked->setHook(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::fsync ? -EIO : 0; });
    EXPECT_EQ(storageErrorOf([&] {
                  db->transaction(Durability::full,
                                  [](Transaction& tx) { tx.execute("CREATE TABLE t (v)"); });
              }),
              StorageError::unconfirmed(store.url.string(), EIO));
    EXPECT_FALSE(db->lastCommit());
    hooked->setHook({});
    db->transaction(Durability::full,
                    [](Transaction& tx) { tx.execute("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(db->lastCommit(),
              (Database::Commit{Durability::full, WriteReceipt::Synced::dedicated}));
}

TEST(DatabaseTransaction, OnlyTheWriterWritesAndClosedHandlesRefuse) {
    Store store;
    store.prepare();
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(
        storageErrorOf([&] { reader->transaction(Durability::visible, [](Transaction&) {}); }),
        StorageError::io(store.url.string(), EROFS));
    EXPECT_EQ(
        storageErrorOf([&] { reader->read([](Transaction& tx) { tx.execute("DELETE FROM t"); }); })
            .value()
            .kind(),
        StorageError::Kind::io);
    EXPECT_EQ(countRows(*reader), 1);
    reader->close();
    EXPECT_EQ(storageErrorOf([&] { countRows(*reader); }),
              StorageError::io(store.url.string(), EBADF));
    reader->close();

    auto writer = store.writer();
    writer->close();
    EXPECT_EQ(storageErrorOf([&] { writer->transaction(Durability::full, [](Transaction&) {}); }),
              StorageError::io(store.url.string(), EBADF));
    EXPECT_EQ(storageErrorOf([&] { writer->checkpointAndClose(); }),
              StorageError::io(store.url.string(), EBADF));
    writer->abandon();
}

TEST(DatabaseClose, BlockedCheckpointIsBusyAndLeavesTheDatabaseOpen) {
    Store store;
    store.prepare();
    auto writer = store.writer();
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    reader->read([&](Transaction& tx) {
        tx.query("SELECT count(*) FROM t");  // the reader's snapshot starts here
        writer->transaction(Durability::visible,
                            [](Transaction& w) { w.execute("INSERT INTO t VALUES (2)"); });
        EXPECT_EQ(storageErrorOf([&] { writer->checkpointAndClose(); }),
                  StorageError::databaseBusy(store.url.string()));
    });
    EXPECT_TRUE(writer->isOpen());
    writer->transaction(Durability::full,
                        [](Transaction& w) { w.execute("INSERT INTO t VALUES (3)"); });
    reader->close();
    writer->checkpointAndClose();
    EXPECT_FALSE(writer->isOpen());
    EXPECT_TRUE(!store.exists("-wal") || fs::file_size(store.url.string() + "-wal") == 0);
}

TEST(DatabaseClose, AbandonKeepsTheLogAndCheckpointEmptiesIt) {
    Store store;
    store.prepare();
    {
        auto db = store.writer();
        db->transaction(Durability::full,
                        [](Transaction& tx) { tx.execute("INSERT INTO t VALUES (5)"); });
        db->abandon();
        EXPECT_FALSE(db->isOpen());
    }
    ASSERT_TRUE(store.exists("-wal"));
    EXPECT_GT(fs::file_size(store.url.string() + "-wal"), 0u);
    auto db = store.writer();
    EXPECT_EQ(countRows(*db), 2);
    db->checkpointAndClose();
    EXPECT_TRUE(!store.exists("-wal") || fs::file_size(store.url.string() + "-wal") == 0);
}

TEST(DatabaseReaders, WithoutReadersExcludesReadersBothWays) {
    Store store;
    store.prepare();
    auto writer = store.writer();
    auto anchor = store.anchorFor();
    {
        auto reader = store.reader();
        ASSERT_TRUE(reader);
        bool ran = false;
        EXPECT_EQ(storageErrorOf(
                      [&] { Database::withoutReaders(store.url, *anchor, [&] { ran = true; }); }),
                  StorageError::lockBusy(store.readers.string()));
        EXPECT_FALSE(ran);
    }
    const int answer = Database::withoutReaders(store.url, *anchor, [&] {
        EXPECT_EQ(storageErrorOf([&] { store.reader(); }),
                  StorageError::lockBusy(store.readers.string()));
        return 11;
    });
    EXPECT_EQ(answer, 11);
    // A failing body still lets the readers back in.
    EXPECT_THROW(Database::withoutReaders(store.url, *anchor,
                                          [] { throw std::runtime_error("replace failed"); }),
                 std::runtime_error);
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    // Abandoning a reader releases its lock too.
    reader->abandon();
    Database::withoutReaders(store.url, *anchor, [] {});
}

TEST(DatabaseReaders, ReaderLockIsHeldUntilTheHandleGoesAway) {
    Store store;
    store.prepare();
    auto anchor = store.anchorFor();
    auto reader = store.reader();
    ASSERT_TRUE(reader);
    EXPECT_THROW(Database::withoutReaders(store.url, *anchor, [] {}), StorageError);
    reader.reset();
    Database::withoutReaders(store.url, *anchor, [] {});
}

TEST(DatabaseOpen, LinksOnTheWayAreRefused) {
    Store store;
    store.prepare();
    fs::create_directory_symlink(store.dir.path(), store.dir / "linked");
    const fs::path viaLink = store.dir / "linked" / "changes.sqlite";
    auto anchor = store.anchorFor();
    EXPECT_EQ(storageErrorOf([&] {
                  Database::open(viaLink, Database::Access::readWrite(true, anchor), kFormat,
                                 realEnvironment());
              })
                  .value()
                  .kind(),
              StorageError::Kind::symbolicLink);
    EXPECT_EQ(storageErrorOf([&] {
                  Database::open(viaLink, Database::Access::readOnly(), kFormat, realEnvironment());
              })
                  .value()
                  .kind(),
              StorageError::Kind::symbolicLink);

    // ".readers" replaced by a link to a file elsewhere.
    velto::test::TempDir elsewhere;
    velto::test::writeFile(elsewhere / "target", "");
    fs::remove(store.readers);
    fs::create_symlink(elsewhere / "target", store.readers);
    EXPECT_EQ(storageErrorOf([&] { store.writer(); }),
              StorageError::symbolicLink(store.readers.string()));
    EXPECT_EQ(storageErrorOf([&] { store.reader(); }),
              StorageError::symbolicLink(store.readers.string()));
}

// Swaps the database for a link right after the storage layer looked at `watched` for the
// last time before SQLite opens the database by name.
class SwappingFileSystem : public FaultInjectingFileSystem {
public:
    SwappingFileSystem(std::string watched, std::function<void()> swap)
        : watched_(std::move(watched)), swap_(std::move(swap)) {}

    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        const int rc = FaultInjectingFileSystem::statx(dirfd, path, flags, mask, out);
        if (!swapped_ && path == watched_) {
            swapped_ = true;
            swap_();
        }
        return rc;
    }
    bool swapped() const { return swapped_; }

private:
    const std::string watched_;
    const std::function<void()> swap_;
    bool swapped_ = false;
};

TEST(DatabaseOpen, ALinkAtTheDatabasePathIsRefusedAlsoWhenSwappedInAfterTheChecks) {
    Store store;
    store.prepare();
    // Another application's database elsewhere, where a link could lead.
    Store other;
    const Database::Format foreign{kFormat.applicationID + 1, kFormat.version};
    {
        auto db = other.writer(realEnvironment(), true, foreign);
        db->transaction(Durability::visible, [&](Transaction& tx) { tx.setFormat(foreign); });
        db->checkpointAndClose();
    }
    const fs::path moved = store.dir / "moved.sqlite";
    auto swapForLink = [&] {
        fs::rename(store.url, moved);
        fs::create_symlink(other.url, store.url);
    };
    auto restore = [&] {
        fs::remove(store.url);
        fs::rename(moved, store.url);
    };
    const StorageError refused = StorageError::symbolicLink(store.url.string());

    swapForLink();
    EXPECT_EQ(storageErrorOf([&] { store.writer(); }), refused);
    EXPECT_EQ(storageErrorOf([&] { store.reader(); }), refused);
    restore();

    struct Case {
        const char* moment;
        Database::Access::Kind access;
        std::string watched;
    } cases[] = {
        {"writer, before its format check", Database::Access::Kind::readWrite,
         store.url.string() + "-wal"},
        {"writer, before its connection", Database::Access::Kind::readWrite,
         std::string(Database::readersLockName)},
        {"reader, before its connection", Database::Access::Kind::readOnly, store.url.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        auto system = std::make_shared<SwappingFileSystem>(c.watched, swapForLink);
        const auto access = c.access == Database::Access::Kind::readOnly
                                ? Database::Access::readOnly()
                                : Database::Access::readWrite(true, store.anchorFor());
        EXPECT_EQ(storageErrorOf(
                      [&] { Database::open(store.url, access, kFormat, realEnvironment(system)); }),
                  refused);
        EXPECT_TRUE(system->swapped());
        restore();
    }
    EXPECT_EQ(countRows(*store.writer()), 1);
}

TEST(DatabaseOpen, WriterRefusesAVolumeThatIsNotLocal) {
    // procfs stands in for a network volume: it is no local disk file system.
    const fs::path url = "/proc/self/no-such-folder/changes.sqlite";
    velto::test::TempDir dir;
    auto anchor = ExclusiveLock::acquire(dir / "writer.lock", realFileSystem());
    EXPECT_EQ(storageErrorOf([&] {
                  Database::open(url, Database::Access::readWrite(true, anchor), kFormat,
                                 realEnvironment());
              }),
              StorageError::io(url.string(), ENOTSUP));
}

TEST(DatabaseOpen, UnsyncableFolderAfterCreatingReadersIsUnconfirmed) {
    Store store;
    auto hooked = std::make_shared<FaultInjectingFileSystem>(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::fsync ? -EIO : 0; });
    EXPECT_EQ(storageErrorOf([&] { store.writer(realEnvironment(hooked)); }),
              StorageError::unconfirmed(store.dir.path().string(), EIO));
    EXPECT_TRUE(fs::exists(store.readers));
    // The entry exists now; the next opening has nothing to sync.
    EXPECT_TRUE(store.writer(realEnvironment(hooked)));
}

TEST(DatabaseOpen, PermissionFailuresAreIo) {
    Store store;
    store.prepare();
    velto::test::TempDir empty;
    const fs::path newURL = empty / "changes.sqlite";
    // The child's own writer lock lives in a folder anyone may write.
    velto::test::TempDir anchors;
    fs::permissions(anchors.path(), fs::perms::all);
    const int status = velto::test::runUnprivileged([&] {
        try {
            store.reader();
            return 1;
        } catch (const StorageError& error) {
            if (error != StorageError::io(store.readers.string(), EACCES)) return 2;
        }
        try {
            auto anchor = ExclusiveLock::acquire(anchors / "writer.lock", realFileSystem());
            Database::open(newURL, Database::Access::readWrite(true, anchor), kFormat,
                           realEnvironment());
            return 3;
        } catch (const StorageError& error) {
            if (error != StorageError::io((empty / ".readers").string(), EACCES)) return 4;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::storage
