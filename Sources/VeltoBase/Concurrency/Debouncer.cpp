#include "VeltoBase/Concurrency/Debouncer.hpp"

#include <utility>

namespace velto::base {

Debouncer::Debouncer(Clock& clock, Clock::Duration delay, Executor& executor)
    : clock_(clock), delay_(delay), executor_(executor) {}

Debouncer::~Debouncer() {
    cancel();
}

void Debouncer::call(Job action) {
    TimerHandle previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(pending_, after(clock_, delay_, executor_, std::move(action)));
    }
    // Outside the lock: cancelling may wait for a running action, which may call again.
    previous.cancel();
}

bool Debouncer::flush() {
    return takePending().fireNow();
}

bool Debouncer::cancel() {
    return takePending().cancel();
}

bool Debouncer::isPending() const {
    std::lock_guard lock(mutex_);
    return pending_.isPending();
}

TimerHandle Debouncer::takePending() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, TimerHandle());
}

}  // namespace velto::base
