#pragma once

// The one keeper of "state.json", the window and tab state file.
//
// Reads come from memory while a write is pending and from the file otherwise. Writes are
// coalesced: every change lands in one pending state at once, and the file is written once,
// 0.2 s after the first change of a burst (the delay is not restarted by later changes),
// for every caller of the burst together. Each writer waits until the write that carries its
// change has reached the file or failed, so a finished save means the state is on disk.
// Bytes equal to the file's known content are not written again. The file is replaced
// through a temporary file renamed over it, with no device flush: at worst a power cut
// keeps the previous state, never half of one.
//
// A damaged file (no JSON object, or a known key of the wrong type) is never overwritten: it
// is renamed beside itself to "state.broken-<UTC time with - for :>-<UUID>.json" and reading
// starts from the empty state. A file that exists but cannot be read (no permission, I/O
// error) is never overwritten either: until a later read succeeds or finds the file gone,
// every write is refused with the read's error, as it is while a damaged file could not be
// moved aside. Nobody has seen what such a file holds, so nothing may replace it.
//
// File work runs under leases of the library gate: writes under "保存应用态" (held by the
// writer until its commit is resolved, and by the delayed write until it has finished, so a
// drain of the gate waits for pending state), the moving aside of a damaged file under an
// entry "隔离损坏应用态". A task inside a live lease of the gate joins it; the gate's
// exclusive holder works under its exclusive access, which the delayed write inherits.
//
// The store is an actor: operations run one at a time in arrival order (the change of
// `update` runs inside that serial section, so it must not call the store); the delayed
// write runs on the store's own queue. `lastError` is the outcome of the latest read or
// commit: none after a clean one, `AppStateDiscardedItems` after a read that skipped damaged
// entries, the decoding error after a damaged file was moved aside, the underlying error
// after a failed read, move or write.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/FifoMutex.hpp"
#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Library/State/AppState.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class AppStateStore {
public:
    // One commit: the sequence number after it and the state it wrote.
    struct Commit {
        std::uint64_t sequence = 0;
        AppState state;
    };
    using Change = std::function<void(AppState&)>;

    static constexpr std::string_view kFileName = "state.json";
    // Names the state file (a file path) when set and not empty.
    static constexpr std::string_view kLocationVariable = "VELTO_STATE";
    static constexpr std::string_view kSaveLabel = "保存应用态";
    static constexpr std::string_view kQuarantineLabel = "隔离损坏应用态";
    static constexpr std::chrono::milliseconds kWriteDelay{200};

    // A store over `url` (none: "state.json" in the support folder) whose file work is
    // admitted through `gate`. No file access. `environment` carries the file system and the
    // date of every access (tests inject faults there); `clock` times the delayed write.
    AppStateStore(std::optional<std::filesystem::path> url, std::shared_ptr<LibraryGate> gate,
                  storage::StorageEnvironment environment,
                  base::Clock& clock = base::ContinuousClock::shared());
    // A pending write that has not started is dropped: its writers fail with
    // base::CancellationError. A write in progress is waited for.
    ~AppStateStore();
    AppStateStore(const AppStateStore&) = delete;
    AppStateStore& operator=(const AppStateStore&) = delete;

    // The state file that VELTO_STATE names in `environment`: none when unset or empty; a
    // relative path is taken from the current folder.
    static std::optional<std::filesystem::path> location(const base::Environment& environment);

    const std::optional<std::filesystem::path>& url() const { return url_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }

    // How often the file was actually written.
    int completedWrites() const;
    // Null when the latest read or commit went cleanly.
    std::exception_ptr lastError() const;
    // Writers waiting for the pending write (for diagnostics and tests).
    std::size_t waitingWriters() const;

    // The current state: the pending one, else the file's, else the empty state. Never
    // fails; see `lastError()`.
    AppState load();
    // Makes `state` the pending state and returns once a commit has carried it. Fails with
    // the gate's refusal, base::CancellationError for a cancelled task, the error that
    // refuses writes (see above), or the commit's failure (EditorError::io naming the file
    // unless the failure is already an EditorError).
    void save(const AppState& state);
    // As `save`, returning the commit, whose state may include later writers' changes.
    Commit saveAndConfirm(const AppState& state);
    // Applies `change` to the current state, makes the result pending and returns it once
    // a commit has carried it. Fails as `save`.
    AppState update(const Change& change);

    // The same without waiting: the writer has joined the burst (or failed) when these
    // return; the future resolves with the commit. Failures travel in the future.
    base::Future<Commit> saveAndConfirmAsync(AppState state);
    base::Future<AppState> updateAsync(Change change);

    // `url`, or "state.json" in the support folder, which is created when missing
    // (LibraryError::unwritable when it cannot be).
    std::filesystem::path fileLocation() const;

private:
    struct Waiter {
        base::Promise<Commit> promise;
        OwnedLease lease;
    };

    base::Future<Commit> write(const Change* change, AppState given,
                               std::optional<AppState>* requested);
    // The reading rules; inside the serial section.
    AppState currentState();
    // Moves a damaged file aside under the gate; null on success, else why it stays.
    std::exception_ptr moveAside(const std::filesystem::path& file);
    // The delayed write; inside the serial section.
    void flush();
    void commitFile();
    void resolveWaiters(const std::optional<Commit>& commit, std::exception_ptr failure);

    void setLastError(std::exception_ptr error);

    const std::optional<std::filesystem::path> url_;
    const std::shared_ptr<LibraryGate> gate_;
    const storage::StorageEnvironment environment_;
    base::Clock& clock_;

    // The actor's serial section: every field below is touched only inside it.
    base::FifoMutex serial_;
    std::optional<AppState> pending_;
    std::optional<std::string> saved_;
    std::exception_ptr preservationError_;
    std::vector<Waiter> waiters_;
    std::uint64_t commitSequence_ = 0;
    bool scheduled_ = false;
    // The delayed write's own reference on the first writer's lease.
    OwnedLease scheduledLease_;
    base::TimerHandle timer_;

    // What is readable from outside.
    mutable std::mutex observed_;
    int completedWrites_ = 0;
    std::exception_ptr lastError_;
    std::size_t waiting_ = 0;

    // Last: destroyed first, so a delayed write still running finishes while the store is
    // whole.
    std::unique_ptr<base::SerialQueue> queue_;
};

}  // namespace velto::core
