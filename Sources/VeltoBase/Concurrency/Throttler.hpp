#pragma once

// `Throttler`: runs an action at most once per interval.
//
// A `call(action)` when the last run started at least `interval` ago runs the action at once
// (handed to the executor). Calls inside the interval are coalesced: only the latest of
// them runs, when the interval has passed. Each action runs under the task context of the
// `call` that supplied it. `cancel()` drops a waiting action; destruction cancels and waits
// for an action running on another thread.

#include <mutex>
#include <optional>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"

namespace velto::base {

class Throttler {
public:
    Throttler(Clock& clock, Clock::Duration interval, Executor& executor);
    ~Throttler();
    Throttler(const Throttler&) = delete;
    Throttler& operator=(const Throttler&) = delete;

    void call(Job action);
    bool cancel();
    bool isPending() const;

private:
    Clock& clock_;
    const Clock::Duration interval_;
    Executor& executor_;
    mutable std::mutex mutex_;
    std::optional<Clock::Instant> nextAllowed_;
    TimerHandle pending_;
    std::optional<Clock::Instant> pendingAt_;
};

}  // namespace velto::base
