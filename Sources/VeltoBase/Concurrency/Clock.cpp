#include "VeltoBase/Concurrency/Clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velto::base {

namespace detail {

// One scheduled job and where it stands. Shared by the clock's queue, the handle and, for
// `after`, the job handed to the executor.
class TimerState {
public:
    TimerState(TaskContext context, Job job) : context_(std::move(context)), job_(std::move(job)) {}

    // Called when the timer is cancelled or fired early, to drop its scheduled run.
    void setRelease(std::move_only_function<void()> release) {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::pending) release_ = std::move(release);
    }

    // Runs the job on this thread unless it already started or was cancelled.
    bool fire() noexcept {
        Job job;
        TaskContext context;
        std::move_only_function<void()> release;
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::pending) return false;
            phase_ = Phase::running;
            runner_ = std::this_thread::get_id();
            job = std::move(job_);
            context = std::move(context_);
            release = std::move(release_);
        }
        {
            TaskContext::Install install(std::move(context));
            try {
                job();
            } catch (...) {
                reportUncaughtJobError(std::current_exception());
            }
            // What the job captured goes before anyone is told it has finished.
            job = nullptr;
        }
        std::lock_guard lock(mutex_);
        phase_ = Phase::done;
        finished_.notify_all();
        return true;
    }

    bool fireNow() {
        std::move_only_function<void()> release;
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::pending) return false;
            release = std::move(release_);
        }
        if (release) release();
        return fire();
    }

    bool cancel() {
        Job job;
        TaskContext context;
        std::move_only_function<void()> release;
        {
            std::unique_lock lock(mutex_);
            if (phase_ == Phase::running && runner_ != std::this_thread::get_id()) {
                finished_.wait(lock, [&] { return phase_ == Phase::done; });
                return false;
            }
            if (phase_ != Phase::pending) return false;
            phase_ = Phase::cancelled;
            job = std::move(job_);
            context = std::move(context_);
            release = std::move(release_);
        }
        if (release) release();
        return true;
    }

    bool isPending() const {
        std::lock_guard lock(mutex_);
        return phase_ == Phase::pending;
    }

private:
    enum class Phase { pending, running, done, cancelled };

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    Phase phase_ = Phase::pending;
    std::thread::id runner_;
    TaskContext context_;
    Job job_;
    std::move_only_function<void()> release_;
};

// Pending timers of one clock in deadline order (ties in scheduling order).
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
public:
    using Instant = Clock::Instant;
    // Told the new earliest deadline (none when empty) under the queue's lock.
    using Rearm = std::function<void(std::optional<Instant>)>;

    void setRearm(Rearm rearm) {
        std::lock_guard lock(mutex_);
        rearm_ = std::move(rearm);
    }

    void add(Instant deadline, const std::shared_ptr<TimerState>& timer) {
        std::lock_guard lock(mutex_);
        const Key key{deadline, nextSequence_++};
        entries_.emplace(key, timer);
        timer->setRelease([queue = weak_from_this(), key] {
            if (auto strong = queue.lock()) strong->remove(key);
        });
        if (rearm_ && entries_.begin()->first == key) rearm_(deadline);
        added_.notify_all();
    }

    // Removes every timer due at `now`, earliest first, and re-arms for the rest.
    std::vector<std::shared_ptr<TimerState>> takeDue(Instant now) {
        std::vector<std::shared_ptr<TimerState>> due;
        std::lock_guard lock(mutex_);
        auto it = entries_.begin();
        while (it != entries_.end() && it->first.first <= now) {
            due.push_back(std::move(it->second));
            it = entries_.erase(it);
        }
        if (rearm_) rearm_(earliestLocked());
        return due;
    }

    // The earliest timer due at or before `limit`, removed from the queue.
    std::optional<std::pair<Instant, std::shared_ptr<TimerState>>> takeFirstDue(Instant limit) {
        std::lock_guard lock(mutex_);
        auto it = entries_.begin();
        if (it == entries_.end() || it->first.first > limit) return std::nullopt;
        std::pair<Instant, std::shared_ptr<TimerState>> first{it->first.first,
                                                              std::move(it->second)};
        entries_.erase(it);
        return first;
    }

    std::vector<std::shared_ptr<TimerState>> takeAll() {
        std::vector<std::shared_ptr<TimerState>> all;
        std::lock_guard lock(mutex_);
        for (auto& [key, timer] : entries_)
            all.push_back(std::move(timer));
        entries_.clear();
        return all;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    std::optional<Instant> earliest() const {
        std::lock_guard lock(mutex_);
        return earliestLocked();
    }

    void waitForSize(std::size_t count) const {
        std::unique_lock lock(mutex_);
        added_.wait(lock, [&] { return entries_.size() >= count; });
    }

private:
    using Key = std::pair<Instant, std::uint64_t>;

    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
    }

    std::optional<Instant> earliestLocked() const {
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first.first;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::map<Key, std::shared_ptr<TimerState>> entries_;
    std::uint64_t nextSequence_ = 0;
    Rearm rearm_;
};

namespace {

Clock::Instant readClock(clockid_t clockId) {
    timespec ts{};
    ::clock_gettime(clockId, &ts);
    return Clock::Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

timespec toTimespec(Clock::Instant instant) {
    // Zero would disarm the timer; an instant at or before the origin is simply overdue.
    const auto ns = std::max<Clock::Duration::rep>(instant.time_since_epoch().count(), 1);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The timer thread of a kernel clock: waits on a timerfd armed for the earliest deadline
// and fires due timers; an eventfd stops it.
class KernelTimerThread {
public:
    explicit KernelTimerThread(clockid_t clockId)
        : clockId_(clockId), queue_(std::make_shared<TimerQueue>()) {
        timerFd_ = ::timerfd_create(clockId, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timerFd_ < 0) throwErrno("timerfd_create");
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            ::close(timerFd_);
            throwErrno("eventfd");
        }
        queue_->setRearm([this](std::optional<Clock::Instant> earliest) { arm(earliest); });
    }

    ~KernelTimerThread() {
        queue_->setRearm(nullptr);
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        // Pending jobs are dropped; what they captured is released now.
        for (auto& timer : queue_->takeAll())
            timer->cancel();
        ::close(timerFd_);
        ::close(stopFd_);
    }

    void add(Clock::Instant deadline, const std::shared_ptr<TimerState>& timer) {
        std::call_once(started_, [this] { thread_ = std::thread([this] { loop(); }); });
        queue_->add(deadline, timer);
    }

private:
    void arm(std::optional<Clock::Instant> earliest) {
        itimerspec spec{};
        if (earliest) spec.it_value = toTimespec(*earliest);
        int flags = TFD_TIMER_ABSTIME;
        if (clockId_ == CLOCK_REALTIME) flags |= TFD_TIMER_CANCEL_ON_SET;
        ::timerfd_settime(timerFd_, flags, &spec, nullptr);
    }

    void loop() {
        pollfd fds[2] = {{timerFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                reportUncaughtJobError(std::make_exception_ptr(
                    std::system_error(errno, std::generic_category(), "clock timer poll")));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents != 0) {
                // Expiry count, or ECANCELED when the wall clock was set: either way the
                // due timers are recomputed below.
                std::uint64_t expirations = 0;
                [[maybe_unused]] auto got = ::read(timerFd_, &expirations, sizeof expirations);
            }
            for (auto& timer : queue_->takeDue(readClock(clockId_)))
                timer->fire();
        }
    }

    const clockid_t clockId_;
    std::shared_ptr<TimerQueue> queue_;
    int timerFd_ = -1;
    int stopFd_ = -1;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace detail

// TimerHandle

bool TimerHandle::cancel() {
    return state_ && state_->cancel();
}
bool TimerHandle::fireNow() {
    return state_ && state_->fireNow();
}
bool TimerHandle::isPending() const {
    return state_ && state_->isPending();
}

// Clock

TimerHandle Clock::schedule(Instant deadline, Job job) {
    return schedule(TaskContext::current(), deadline, std::move(job));
}

TimerHandle Clock::schedule(TaskContext context, Instant deadline, Job job) {
    auto timer = std::make_shared<detail::TimerState>(std::move(context), std::move(job));
    addTimer(deadline, timer);
    return TimerHandle(std::move(timer));
}

bool Clock::sleepUntil(Instant deadline, std::stop_token token) {
    if (token.stop_requested()) return false;
    // A manual clock fires timers only while it advances; a deadline already passed must
    // not wait for that.
    if (deadline <= now()) return true;
    struct Alarm {
        std::mutex mutex;
        std::condition_variable rang;
        bool done = false;
    };
    auto alarm = std::make_shared<Alarm>();
    auto timer = schedule(TaskContext(), deadline, [alarm] {
        std::lock_guard lock(alarm->mutex);
        alarm->done = true;
        alarm->rang.notify_all();
    });
    {
        // Registered before the lock: runs at once when already triggered.
        std::stop_callback wake(token, [&alarm] {
            std::lock_guard lock(alarm->mutex);
            alarm->rang.notify_all();
        });
        std::unique_lock lock(alarm->mutex);
        alarm->rang.wait(lock, [&] { return alarm->done || token.stop_requested(); });
        if (alarm->done) return true;
    }
    // Cancelled: a timer that fires meanwhile still counts as a completed sleep.
    return !timer.cancel();
}

// KernelClock

KernelClock::KernelClock(int clockId)
    : clockId_(clockId), timers_(std::make_unique<detail::KernelTimerThread>(clockId)) {}

KernelClock::~KernelClock() = default;

Clock::Instant KernelClock::now() const {
    return detail::readClock(clockId_);
}

void KernelClock::addTimer(Instant deadline, std::shared_ptr<detail::TimerState> timer) {
    timers_->add(deadline, timer);
}

WallClock::WallClock() : KernelClock(CLOCK_REALTIME) {}

WallClock& WallClock::shared() {
    static WallClock clock;
    return clock;
}

std::chrono::system_clock::time_point WallClock::toSystemTime(Instant instant) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            instant.time_since_epoch()));
}

Clock::Instant WallClock::fromSystemTime(std::chrono::system_clock::time_point time) {
    return Instant(std::chrono::duration_cast<Duration>(time.time_since_epoch()));
}

ContinuousClock::ContinuousClock() : KernelClock(CLOCK_BOOTTIME) {}

ContinuousClock& ContinuousClock::shared() {
    static ContinuousClock clock;
    return clock;
}

// ManualClock

ManualClock::ManualClock(Instant start)
    : now_(start.time_since_epoch().count()), queue_(std::make_shared<detail::TimerQueue>()) {}

ManualClock::~ManualClock() {
    for (auto& timer : queue_->takeAll())
        timer->cancel();
}

Clock::Instant ManualClock::now() const {
    return Instant(Duration(now_.load(std::memory_order_acquire)));
}

void ManualClock::advance(Duration by) {
    advanceTo(now() + by);
}

void ManualClock::advanceTo(Instant target) {
    while (auto first = queue_->takeFirstDue(target)) {
        if (first->first > now()) {
            now_.store(first->first.time_since_epoch().count(), std::memory_order_release);
        }
        first->second->fire();
    }
    if (target > now()) now_.store(target.time_since_epoch().count(), std::memory_order_release);
}

std::size_t ManualClock::pendingTimers() const {
    return queue_->size();
}

std::optional<Clock::Instant> ManualClock::nextDeadline() const {
    return queue_->earliest();
}

void ManualClock::waitForPendingTimers(std::size_t count) const {
    queue_->waitForSize(count);
}

void ManualClock::addTimer(Instant deadline, std::shared_ptr<detail::TimerState> timer) {
    queue_->add(deadline, timer);
}

// after

TimerHandle after(Clock& clock, std::chrono::nanoseconds delay, Executor& executor, Job job) {
    auto gate = std::make_shared<detail::TimerState>(TaskContext::current(), std::move(job));
    auto hand = [gate, &executor] { executor.execute(TaskContext(), [gate] { gate->fire(); }); };
    if (delay <= Clock::Duration::zero()) {
        hand();
    } else {
        auto timer = clock.schedule(TaskContext(), clock.now() + delay, std::move(hand));
        gate->setRelease([timer]() mutable { timer.cancel(); });
    }
    return TimerHandle(std::move(gate));
}

}  // namespace velto::base
