#include "VeltoCore/Library/State/AppStateStore.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Model/LibraryPaths.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
    static const base::Logger instance("AppState");
    return instance;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

// "state.broken-2026-12-16T02-13-52Z-<UUID>.json": UTC time with "-" for ":", so that the
// name is usable everywhere, and a fresh UUID, so that no earlier copy is ever replaced.
std::string quarantineName(std::chrono::system_clock::time_point now) {
    std::string time =
        base::Iso8601::format(std::chrono::time_point_cast<std::chrono::microseconds>(now));
    std::replace(time.begin(), time.end(), ':', '-');
    return "state.broken-" + time + "-" + base::Uuid::random().uuidString() + ".json";
}

bool isErrno(const storage::StorageError& error, int number) {
    return error.kind() == storage::StorageError::Kind::io && error.errorNumber() == number;
}

// The file's bytes; none when nothing is there. A file beyond the size a state can have is
// damaged, not unreadable (base::JsonError). Other failures pass through.
std::optional<std::string> readBytes(storage::FileSystem& fs, const fs::path& file) {
    try {
        return storage::readAll(fs, file, AppState::kMaxBytes);
    } catch (const storage::StorageError& error) {
        if (isErrno(error, ENOENT)) return std::nullopt;
        if (isErrno(error, EFBIG)) {
            throw base::JsonError(base::JsonError::Kind::sizeLimit,
                                  "the state file is larger than a state can be");
        }
        throw;
    }
}

}  // namespace

AppStateStore::AppStateStore(std::optional<fs::path> url, std::shared_ptr<LibraryGate> gate,
                             storage::StorageEnvironment environment, base::Clock& clock)
    : url_(std::move(url)),
      gate_(std::move(gate)),
      environment_(std::move(environment)),
      clock_(clock),
      queue_(std::make_unique<base::SerialQueue>("AppStateStore")) {}

AppStateStore::~AppStateStore() {
    if (timer_.valid() && timer_.cancel()) {
        base::FifoMutex::Guard serial(serial_);
        if (scheduled_) {
            std::exception_ptr dropped = std::make_exception_ptr(
                base::CancellationError("the pending state write was dropped"));
            pending_.reset();
            scheduled_ = false;
            scheduledLease_.end();
            setLastError(dropped);
            resolveWaiters(std::nullopt, dropped);
        }
    }
    queue_.reset();
}

std::optional<fs::path> AppStateStore::location(const base::Environment& environment) {
    const auto value = environment.nonEmpty(kLocationVariable);
    if (!value) return std::nullopt;
    fs::path file{std::string(*value)};
    if (file.is_relative()) file = fs::current_path() / file;
    return fs::path(storage::PathAlias::standardized(file));
}

int AppStateStore::completedWrites() const {
    std::lock_guard lock(observed_);
    return completedWrites_;
}

std::exception_ptr AppStateStore::lastError() const {
    std::lock_guard lock(observed_);
    return lastError_;
}

std::size_t AppStateStore::waitingWriters() const {
    std::lock_guard lock(observed_);
    return waiting_;
}

void AppStateStore::setLastError(std::exception_ptr error) {
    std::lock_guard lock(observed_);
    lastError_ = std::move(error);
}

fs::path AppStateStore::fileLocation() const {
    if (url_) return *url_;
    return LibraryPaths::appSupport(environment_) / std::string(kFileName);
}

AppState AppStateStore::load() {
    base::FifoMutex::Guard serial(serial_);
    return currentState();
}

void AppStateStore::save(const AppState& state) {
    saveAndConfirmAsync(state).get();
}

AppStateStore::Commit AppStateStore::saveAndConfirm(const AppState& state) {
    return saveAndConfirmAsync(state).get();
}

AppState AppStateStore::update(const Change& change) {
    return updateAsync(change).get();
}

base::Future<AppStateStore::Commit> AppStateStore::saveAndConfirmAsync(AppState state) {
    return write(nullptr, std::move(state), nullptr);
}

base::Future<AppState> AppStateStore::updateAsync(Change change) {
    std::optional<AppState> requested;
    base::Future<Commit> commit = write(&change, AppState{}, &requested);
    return std::move(commit).then(
        base::InlineExecutor::shared(),
        [state = std::move(requested)](Commit) mutable { return std::move(*state); });
}

AppState AppStateStore::currentState() {
    if (pending_) return *pending_;
    fs::path file;
    try {
        file = fileLocation();
    } catch (...) {
        setLastError(std::current_exception());
        return AppState{};
    }
    try {
        std::optional<std::string> bytes = readBytes(*environment_.fileSystem, file);
        if (!bytes) {
            saved_.reset();
            preservationError_ = nullptr;
            setLastError(nullptr);
            return AppState{};
        }
        AppStateRead read = AppStateRead::decode(*bytes);
        saved_ = std::move(*bytes);
        preservationError_ = nullptr;
        setLastError(read.discarded > 0
                         ? std::make_exception_ptr(AppStateDiscardedItems(read.discarded))
                         : nullptr);
        return std::move(read.state);
    } catch (const base::JsonError&) {
        std::exception_ptr damage = std::current_exception();
        if (std::exception_ptr kept = moveAside(file)) {
            preservationError_ = kept;
            setLastError(kept);
            return AppState{};
        }
        saved_.reset();
        preservationError_ = nullptr;
        setLastError(damage);
        return AppState{};
    } catch (...) {
        // Nobody has seen what the file holds, so the next save must not replace it: writes
        // wait until a read gets through or the file is gone.
        std::exception_ptr failure = std::current_exception();
        preservationError_ = failure;
        setLastError(failure);
        logger().error("state file unreadable, saving is refused until it can be read: {}",
                       base::priv(describe(failure)));
        return AppState{};
    }
}

std::exception_ptr AppStateStore::moveAside(const fs::path& file) {
    fs::path destination;
    OwnedLease entry;
    try {
        destination = file.parent_path() / quarantineName(environment_.now());
        entry = gate_->enter(kQuarantineLabel);
    } catch (...) {
        std::exception_ptr refused = std::current_exception();
        logger().error("damaged state file left in place: {}", base::priv(describe(refused)));
        return refused;
    }
    std::exception_ptr failure;
    try {
        storage::AtomicFile(environment_).rename(file, destination);
    } catch (...) {
        failure = std::current_exception();
    }
    entry.end();
    if (failure) {
        logger().error("damaged state file could not be moved aside: {}",
                       base::priv(describe(failure)));
    } else {
        logger().notice("damaged state file moved aside to {}", base::priv(destination.native()));
    }
    return failure;
}

base::Future<AppStateStore::Commit> AppStateStore::write(const Change* change, AppState given,
                                                         std::optional<AppState>* requested) {
    OwnedLease lease;
    try {
        lease = gate_->hold(kSaveLabel);
    } catch (...) {
        return base::Future<Commit>::failed(std::current_exception());
    }
    const auto join = [&]() -> base::Future<Commit> {
        base::FifoMutex::Guard serial(serial_);
        if (base::TaskBase::isCancelled()) throw base::CancellationError();
        AppState next = change != nullptr ? currentState() : std::move(given);
        if (preservationError_) {
            logger().error("state not saved: {}", base::priv(describe(preservationError_)));
            std::rethrow_exception(preservationError_);
        }
        if (change != nullptr) (*change)(next);
        if (requested != nullptr) *requested = next;
        pending_ = std::move(next);
        base::Promise<Commit> promise;
        base::Future<Commit> future = promise.future();
        if (!scheduled_) {
            // The delayed write keeps the gate from draining until it has finished, and runs
            // under this writer's task context (its lease binding, its exclusive access).
            scheduledLease_ = lease ? lease->retain() : OwnedLease();
            scheduled_ = true;
            timer_ = base::after(clock_, kWriteDelay, *queue_, [this] {
                base::FifoMutex::Guard flushing(serial_);
                flush();
            });
        }
        waiters_.push_back(Waiter{std::move(promise), std::move(lease)});
        std::lock_guard lock(observed_);
        waiting_ = waiters_.size();
        return future;
    };
    try {
        if (lease) return LibraryLease::withCurrent(lease.handle(), join);
        return join();
    } catch (...) {
        lease.end();
        return base::Future<Commit>::failed(std::current_exception());
    }
}

void AppStateStore::flush() {
    if (!scheduled_) return;
    scheduled_ = false;
    if (!pending_) {
        scheduledLease_.end();
        return;
    }
    std::exception_ptr failure;
    try {
        commitFile();
    } catch (...) {
        failure = std::current_exception();
    }
    scheduledLease_.end();
    std::optional<AppState> written = std::exchange(pending_, std::nullopt);
    if (failure) {
        logger().error("state not saved: {}", base::priv(describe(failure)));
        setLastError(failure);
        resolveWaiters(std::nullopt, failure);
        return;
    }
    ++commitSequence_;
    setLastError(nullptr);
    resolveWaiters(Commit{commitSequence_, std::move(*written)}, nullptr);
}

void AppStateStore::commitFile() {
    const fs::path file = fileLocation();
    if (!saved_) {
        try {
            if (std::optional<std::string> bytes = readBytes(*environment_.fileSystem, file)) {
                (void)AppStateRead::decode(*bytes);
                saved_ = std::move(*bytes);
            }
        } catch (const base::JsonError&) {
            // A damaged file that no read has moved aside yet is still somebody's data.
            if (std::exception_ptr kept = moveAside(file)) {
                preservationError_ = kept;
                std::rethrow_exception(kept);
            }
        }
    }
    const std::string bytes = pending_->prettyJson();
    if (saved_ && *saved_ == bytes) return;
    try {
        StorageFiles(environment_).writeVisible(bytes, file);
    } catch (const EditorError&) {
        throw;
    } catch (...) {
        throw EditorError::io(file, std::current_exception());
    }
    saved_ = bytes;
    std::lock_guard lock(observed_);
    ++completedWrites_;
}

void AppStateStore::resolveWaiters(const std::optional<Commit>& commit,
                                   std::exception_ptr failure) {
    std::vector<Waiter> waiters = std::exchange(waiters_, {});
    {
        std::lock_guard lock(observed_);
        waiting_ = 0;
    }
    // Every writer's lease ends before it learns the outcome, so a writer that returns finds
    // the gate without its lease.
    for (Waiter& waiter : waiters)
        waiter.lease.end();
    for (Waiter& waiter : waiters) {
        if (commit) {
            waiter.promise.setValue(*commit);
        } else {
            waiter.promise.setException(failure);
        }
    }
}

}  // namespace velto::core
