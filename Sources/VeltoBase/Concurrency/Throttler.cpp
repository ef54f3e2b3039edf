#include "VeltoBase/Concurrency/Throttler.hpp"

#include <utility>

namespace velto::base {

Throttler::Throttler(Clock& clock, Clock::Duration interval, Executor& executor)
    : clock_(clock), interval_(interval), executor_(executor) {}

Throttler::~Throttler() {
    cancel();
}

void Throttler::call(Job action) {
    TimerHandle replaced;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_.now();
        if (pending_.isPending()) {
            // Coalesce into the run already planned for the end of the interval.
            replaced = std::exchange(
                pending_, after(clock_, *pendingAt_ - now, executor_, std::move(action)));
        } else if (!nextAllowed_ || now >= *nextAllowed_) {
            nextAllowed_ = now + interval_;
            pending_ = after(clock_, Clock::Duration::zero(), executor_, std::move(action));
            pendingAt_ = now;
        } else {
            pendingAt_ = *nextAllowed_;
            nextAllowed_ = *pendingAt_ + interval_;
            pending_ = after(clock_, *pendingAt_ - now, executor_, std::move(action));
        }
    }
    replaced.cancel();
}

bool Throttler::cancel() {
    TimerHandle pending;
    {
        std::lock_guard lock(mutex_);
        pending = std::exchange(pending_, TimerHandle());
    }
    return pending.cancel();
}

bool Throttler::isPending() const {
    std::lock_guard lock(mutex_);
    return pending_.isPending();
}

}  // namespace velto::base
