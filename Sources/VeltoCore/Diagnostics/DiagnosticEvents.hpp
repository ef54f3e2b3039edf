#pragma once

// The diagnostic event log: a short, bounded history of the application's failures as error
// codes, in "diagnostic-events.jsonl" in the logs folder.
//
// Recording never waits and never fails: the event is queued under a short lock and written
// later, in queue order, by one writer at a time. Each write reads the file, appends what was
// queued since the last write, keeps the events of the last 14 days (by the environment's
// clock) and at most the newest 200, and replaces the file atomically. A write that fails
// drops its events and is logged; the producers never hear of it.
//
// One instance serves the process: the program installs it at start-up with
// `installProcessSink`; `current()` answers the instance bound to the running task through
// `contextual` (what tests use), else the installed one.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Diagnostics/DiagnosticCode.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvent.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class DiagnosticEvents final : public DiagnosticSink {
public:
    // Writes into `directory` through the environment's file system, dated by its clock.
    // Nothing is read or written before the first event.
    DiagnosticEvents(std::filesystem::path directory, storage::StorageEnvironment environment);
    // Writes what is still queued first.
    ~DiagnosticEvents() override;
    DiagnosticEvents(const DiagnosticEvents&) = delete;
    DiagnosticEvents& operator=(const DiagnosticEvents&) = delete;

    // Install the process-wide instance; once per process (a second call stops the process).
    static void installProcessSink(std::filesystem::path directory,
                                   storage::StorageEnvironment environment);
    static void installProcessSink(std::shared_ptr<DiagnosticEvents> instance);
    // The instance bound to the running task, else the installed one; the process stops when
    // there is neither.
    static std::shared_ptr<DiagnosticEvents> current();
    // The receiver bound to a task and the work it starts (tests bind their own).
    static inline const base::TaskLocal<std::shared_ptr<DiagnosticEvents>> contextual{nullptr};

    // Queues an event for `error` and returns at once. The underlying code is that of
    // `underlying` when given, else of the exception nested in `error`, if any.
    void record(const std::exception& error, DiagnosticArea area,
                const std::exception* underlying = nullptr,
                std::optional<DiagnosticDetail> detail = std::nullopt) noexcept;
    // The same for a caught exception of any type.
    void record(const std::exception_ptr& error, DiagnosticArea area,
                std::optional<DiagnosticDetail> detail = std::nullopt) noexcept;
    // Records, then waits until this event and all queued before it are written or dropped.
    void recordAndWait(const std::exception& error, DiagnosticArea area,
                       const std::exception* underlying = nullptr,
                       std::optional<DiagnosticDetail> detail = std::nullopt);
    // A producer's code, filed under the area its domain selects; codes of other domains
    // and codes that are not valid are dropped without notice. Returns once queued.
    void record(const DiagnosticCode& code) override;
    // Queues the write of one event.
    void enqueue(DiagnosticEvent event) noexcept;
    // Waits until every event queued so far is written or dropped.
    void flush();
    // Waits like `flush`, then reads the events back from the file; read failures throw.
    std::vector<DiagnosticEvent> snapshot();

    // The area a producer's domain is filed under; nothing for a domain the log ignores.
    static std::optional<DiagnosticArea> area(std::string_view domain);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path file() const;

private:
    void drain();
    void persist(const std::vector<DiagnosticEvent>& batch);
    void reportSkipped(std::size_t count, const std::optional<std::string>& firstFailure);
    DiagnosticEvent::Time now() const;

    const std::filesystem::path directory_;
    const storage::StorageEnvironment environment_;
    const base::Logger logger_{"Diagnostics"};

    std::mutex mutex_;
    std::condition_variable settled_;
    std::vector<DiagnosticEvent> queued_;
    bool drainScheduled_ = false;
    std::uint64_t queuedCount_ = 0;   // events queued since creation
    std::uint64_t settledCount_ = 0;  // of those, written or dropped
    bool reportedSkipped_ = false;

    // Last: destroyed first, so the drains still queued run while the state above lives.
    base::SerialQueue writer_{"DiagnosticEvents"};
};

}  // namespace velto::core
