#pragma once

// `Debouncer`: runs an action once things have been quiet for a while.
//
// Each `call(action)` restarts the delay and replaces the pending action; when the delay
// passes without another call, the last action runs on the executor, under the task context
// of the `call` that supplied it. An action whose delay already passed runs even if a newer
// call arrives while it waits for the executor (that newer call starts a new round).
//
// `flush()` runs a pending action at once on the calling thread (for a final save before
// quitting); `cancel()` drops it. Destruction cancels and waits for an action running on
// another thread, so an owner may destroy its debouncer and then itself.

#include <mutex>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Executor.hpp"

namespace velto::base {

class Debouncer {
public:
    Debouncer(Clock& clock, Clock::Duration delay, Executor& executor);
    ~Debouncer();
    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    void call(Job action);
    // True when a pending action ran here.
    bool flush();
    // True when a pending action was dropped.
    bool cancel();
    bool isPending() const;

private:
    TimerHandle takePending();

    Clock& clock_;
    const Clock::Duration delay_;
    Executor& executor_;
    mutable std::mutex mutex_;
    TimerHandle pending_;
};

}  // namespace velto::base
