#pragma once

// `FifoMutex`: a "busy flag" that waiting callers acquire strictly in arrival order.
//
// - `lock()` blocks until every caller that arrived earlier has had its turn; ownership is
//   handed directly from `unlock()` to the longest waiter, so a thread that keeps locking
//   cannot overtake the queue.
// - `lock(token)` gives up when `token` is triggered before the lock was handed to it and
//   returns false (its place in line is dropped); it returns true when it got the lock,
//   even if the token fired at the same moment.
// - `tryLock()` succeeds only when the mutex is free and nobody waits.
// - Not re-entrant: a holder that locks again waits for itself forever. Unlock from the
//   owning thread is not required (a lock can be handed over to another thread), but every
//   successful lock is matched by exactly one `unlock()`.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace velto::base {

class FifoMutex {
public:
    FifoMutex() = default;
    ~FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock();
    bool lock(std::stop_token token);
    bool tryLock();
    void unlock();

    bool isLocked() const;
    // Callers blocked in lock() right now.
    std::size_t waitingCount() const;

    // Holds the mutex for a scope.
    class Guard {
    public:
        explicit Guard(FifoMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
        ~Guard() { mutex_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        FifoMutex& mutex_;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
        Waiter* previous = nullptr;
        Waiter* next = nullptr;
    };

    bool waitInLine(Waiter& waiter, std::unique_lock<std::mutex>& lock,
                    const std::stop_token* token);
    void append(Waiter& waiter);
    void remove(Waiter& waiter);

    mutable std::mutex mutex_;
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t waiting_ = 0;
};

}  // namespace velto::base
