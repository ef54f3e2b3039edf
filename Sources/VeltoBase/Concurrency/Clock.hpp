#pragma once

// Clocks and timers. Every delay, timeout, debounce and schedule in Velto reads a `Clock`
// that is passed in, so tests drive time with a `ManualClock` instead of sleeping.
//
// - Time is integer nanoseconds: `Clock::Duration` and `Clock::Instant` (a time point on
//   the clock's own origin; instants of different clocks do not mix).
// - `WallClock`: calendar time (CLOCK_REALTIME, the system_clock); jumps when the system
//   time is set, and its timers follow such jumps.
// - `ContinuousClock`: time since boot that keeps running while the machine sleeps
//   (CLOCK_BOOTTIME); the clock for delays and throttles.
// - `ManualClock`: stands still until `advance` moves it; due timers then fire in deadline
//   order on the advancing thread, each seeing `now()` equal to its deadline. Timers fire
//   only inside `advance` (one scheduled at or before `now()` fires at the next advance,
//   even `advance(0)`).
//
// `schedule(at or after, job)` runs `job` once the clock reaches the deadline, under the task
// context of the caller. On the real clocks the job runs on the clock's single timer thread
// (one thread per clock, started on first use; no thread per timer), so it must be brief:
// hand real work to an executor with `after(clock, delay, executor, job)`.
//
// `TimerHandle::cancel()` stops a timer that has not started; when its job is running on
// another thread it waits for the job to return. After cancel() returns, the job is not
// running and never will (unless cancel() was called from inside the job itself), which is
// what an owner needs before it goes away. Destroying a handle does not cancel the timer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "VeltoBase/Concurrency/Executor.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {

namespace detail {
class TimerState;
class TimerQueue;
class KernelTimerThread;
}  // namespace detail

class Clock;

class TimerHandle {
public:
    TimerHandle() = default;

    // True when this call stopped the job from ever running.
    bool cancel();
    // Runs the job now on the calling thread, under its captured context, if it has not
    // started yet; the scheduled run is dropped. True when it ran here.
    bool fireNow();
    // Not yet started and not cancelled.
    bool isPending() const;
    bool valid() const noexcept { return state_ != nullptr; }

private:
    friend class Clock;
    friend TimerHandle after(Clock& clock, std::chrono::nanoseconds delay, Executor& executor,
                             Job job);
    explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TimerState> state_;
};

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using Instant = std::chrono::time_point<Clock, Duration>;

    Clock() = default;
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    virtual Instant now() const = 0;

    TimerHandle schedule(Instant deadline, Job job);
    TimerHandle schedule(Duration delay, Job job) {
        return schedule(now() + delay, std::move(job));
    }
    TimerHandle schedule(TaskContext context, Instant deadline, Job job);

    // Blocks until the clock reaches `deadline` (returns at once when it already has); false
    // when `token` was triggered first.
    bool sleepUntil(Instant deadline, std::stop_token token = {});
    bool sleepFor(Duration delay, std::stop_token token = {}) {
        return sleepUntil(now() + delay, std::move(token));
    }

protected:
    virtual void addTimer(Instant deadline, std::shared_ptr<detail::TimerState> timer) = 0;
};

// A clock backed by a kernel clock with one timer thread (timerfd).
class KernelClock : public Clock {
public:
    ~KernelClock() override;
    Instant now() const override;

protected:
    explicit KernelClock(int clockId);
    void addTimer(Instant deadline, std::shared_ptr<detail::TimerState> timer) override;

private:
    const int clockId_;
    std::unique_ptr<detail::KernelTimerThread> timers_;
};

class WallClock final : public KernelClock {
public:
    WallClock();
    // The process-wide instance.
    static WallClock& shared();

    static std::chrono::system_clock::time_point toSystemTime(Instant instant);
    static Instant fromSystemTime(std::chrono::system_clock::time_point time);
};

class ContinuousClock final : public KernelClock {
public:
    ContinuousClock();
    // The process-wide instance.
    static ContinuousClock& shared();
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{});
    ~ManualClock() override;

    Instant now() const override;

    // Moves time forward, firing every timer that falls due on the way (including timers
    // that those jobs schedule within the range). Call from one thread at a time, never from
    // inside a timer job.
    void advance(Duration by);
    void advanceTo(Instant target);

    std::size_t pendingTimers() const;
    std::optional<Instant> nextDeadline() const;
    // Blocks until at least `count` timers are pending (lets a test wait until another
    // thread has gone to sleep on this clock).
    void waitForPendingTimers(std::size_t count) const;

protected:
    void addTimer(Instant deadline, std::shared_ptr<detail::TimerState> timer) override;

private:
    std::atomic<Duration::rep> now_;
    std::shared_ptr<detail::TimerQueue> queue_;
};

// Runs `job` on `executor` once `delay` has passed on `clock`, under the caller's task
// context. A delay of zero or less hands the job to the executor at once. Cancelling the
// handle also stops a job that was already handed to the executor but has not started.
TimerHandle after(Clock& clock, std::chrono::nanoseconds delay, Executor& executor, Job job);

}  // namespace velto::base
