#pragma once

// The storage layer's handle on one SQLite database file.
//
// Two roles: the single writer, which opens read-write while holding the caller's
// exclusive writer lock (the "anchor"), and any number of readers, which open
// read-only while holding a shared lock on the ".readers" file beside the database.
// Before a file is used its format stamp (application id and user version) is checked:
// a file of another application is never used and a newer one is refused.
//
// Writers run in write-ahead-log mode with SQLite's full synchronisation (off when
// syncs are only recorded), and every commit is made durable at the durability the
// caller asks for, by flushing through the writer lock. Nothing ever waits for a lock:
// contention is reported at once as StorageError::databaseBusy.
//
// A Database is used by one thread at a time; it has no lock of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "VeltoStorage/Database/DatabaseFormat.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"
#include "VeltoStorage/Database/Transaction.hpp"
#include "VeltoStorage/Files/Durability.hpp"
#include "VeltoStorage/Files/FileLock.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

class Database {
public:
    using Format = DatabaseFormat;

    // What a successful transaction was asked for and what its commit sync did.
    struct Commit {
        Durability durability = Durability::full;
        WriteReceipt::Synced device = WriteReceipt::Synced::notRequested;

        friend bool operator==(const Commit&, const Commit&) = default;
    };

    class Access {
    public:
        enum class Kind { readWrite, readOnly };

        // The writer: `create` makes the database when it is missing; `anchor` is the
        // writer's exclusive lock, whose descriptor commits are flushed through.
        static Access readWrite(bool create, std::shared_ptr<ExclusiveLock> anchor) {
            return Access(Kind::readWrite, create, std::move(anchor));
        }
        static Access readOnly() { return Access(Kind::readOnly, false, nullptr); }

        Kind kind() const { return kind_; }
        bool create() const { return create_; }
        const std::shared_ptr<ExclusiveLock>& anchor() const { return anchor_; }

    private:
        Access(Kind kind, bool create, std::shared_ptr<ExclusiveLock> anchor)
            : kind_(kind), create_(create), anchor_(std::move(anchor)) {}
        Kind kind_;
        bool create_;
        std::shared_ptr<ExclusiveLock> anchor_;
    };

    // The readers lock file in the database's folder.
    static constexpr std::string_view readersLockName = ".readers";

    // Opens the database at `url`. Answers null only for `readOnly` when no database
    // exists yet. Fails with a StorageError (databaseDamaged, databaseNewer, lockBusy,
    // symbolicLink, io, unconfirmed, ...).
    static std::unique_ptr<Database> open(const std::filesystem::path& url, const Access& access,
                                          const Format& expecting,
                                          const StorageEnvironment& environment);

    // Runs `body()` while holding the readers lock exclusively, so no reader has the
    // database open; fails with StorageError::lockBusy (naming ".readers") while one does,
    // without running the body. `anchor` is the caller's writer lock, required as
    // evidence that the caller is the writer; the readers lock is taken through the file
    // system the anchor was taken through.
    template <class Body>
    static auto withoutReaders(const std::filesystem::path& url, const ExclusiveLock& anchor,
                               Body&& body) -> std::invoke_result_t<Body&>;

    // Runs `body(Transaction&)` in a write transaction ("BEGIN IMMEDIATE"), commits, makes
    // the commit durable at `durability`, records `lastCommit` and returns the body's
    // result. A failing body is rolled back and its failure passed on. A failing commit
    // or commit sync is StorageError::unconfirmed (or the sync's own failure). Only the
    // writer may run transactions (StorageError::io with EROFS otherwise).
    template <class Body>
    auto transaction(Durability durability, Body&& body)
        -> std::invoke_result_t<Body&, Transaction&>;

    // Runs `body(Transaction&)` in a read transaction and returns its result.
    template <class Body>
    auto read(Body&& body) -> std::invoke_result_t<Body&, Transaction&>;

    // Folds the write-ahead log into the database file, empties it and closes. A
    // checkpoint blocked by an older snapshot of another connection fails with
    // StorageError::databaseBusy and leaves the database open.
    void checkpointAndClose();
    // Closes the connection (SQLite checkpoints as usual) and releases a reader's lock.
    void close();
    // Closes without the checkpoint SQLite would run on close: the log stays as it is.
    void abandon();

    // The most recent successful transaction, or nothing.
    const std::optional<Commit>& lastCommit() const { return lastCommit_; }

    const std::filesystem::path& url() const { return connection_->url(); }
    bool isOpen() const { return connection_->pointer() != nullptr; }

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

private:
    Database(std::shared_ptr<SQLiteConnection> connection, StorageEnvironment environment,
             std::shared_ptr<ExclusiveLock> anchor, std::shared_ptr<SharedLock> reader);

    static std::shared_ptr<ExclusiveLock> lockOutReaders(const std::filesystem::path& url,
                                                         const ExclusiveLock& anchor);

    void beginWrite();
    void beginRead();
    // After a failed body: rolls back when still inside the transaction. A failing
    // rollback throws its own error, which then replaces the body's.
    void rollbackAfterFailure();
    void commitWrite(Durability durability);
    void commitRead();
    WriteReceipt::Synced synchronizeCommit(Durability durability);

    template <class Body, class Result = std::invoke_result_t<Body&, Transaction&>>
    Result runBody(Body& body);

    std::optional<Commit> lastCommit_;
    std::shared_ptr<SQLiteConnection> connection_;
    StorageEnvironment environment_;
    std::shared_ptr<ExclusiveLock> anchor_;
    std::shared_ptr<SharedLock> reader_;
};

template <class Body>
auto Database::withoutReaders(const std::filesystem::path& url, const ExclusiveLock& anchor,
                              Body&& body) -> std::invoke_result_t<Body&> {
    const std::shared_ptr<ExclusiveLock> lock = lockOutReaders(url, anchor);
    struct Release {
        const std::shared_ptr<ExclusiveLock>& lock;
        ~Release() { lock->release(); }
    } release{lock};
    return body();
}

template <class Body, class Result>
Result Database::runBody(Body& body) {
    static_assert(!std::is_reference_v<Result>,
                  "a transaction body cannot hand out references into the transaction");
    Transaction transaction(connection_);
    try {
        return body(transaction);
    } catch (...) {
        rollbackAfterFailure();
        throw;
    }
}

template <class Body>
auto Database::transaction(Durability durability, Body&& body)
    -> std::invoke_result_t<Body&, Transaction&> {
    using Result = std::invoke_result_t<Body&, Transaction&>;
    beginWrite();
    if constexpr (std::is_void_v<Result>) {
        runBody(body);
        commitWrite(durability);
    } else {
        Result result = runBody(body);
        commitWrite(durability);
        return result;
    }
}

template <class Body>
auto Database::read(Body&& body) -> std::invoke_result_t<Body&, Transaction&> {
    using Result = std::invoke_result_t<Body&, Transaction&>;
    beginRead();
    if constexpr (std::is_void_v<Result>) {
        runBody(body);
        commitRead();
    } else {
        Result result = runBody(body);
        commitRead();
        return result;
    }
}

}  // namespace velto::storage
