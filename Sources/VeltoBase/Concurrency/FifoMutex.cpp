#include "VeltoBase/Concurrency/FifoMutex.hpp"

#include <cstdio>
#include <cstdlib>

namespace velto::base {

void FifoMutex::lock() {
    Waiter waiter;
    std::unique_lock lock(mutex_);
    waitInLine(waiter, lock, nullptr);
}

bool FifoMutex::lock(std::stop_token token) {
    Waiter waiter;
    // Registered before the lock is taken: it runs at once, on this thread, when the token
    // was already triggered, and it takes the lock itself.
    std::stop_callback wake(token, [this, &waiter] {
        std::lock_guard guard(mutex_);
        waiter.wake.notify_one();
    });
    std::unique_lock lock(mutex_);
    return waitInLine(waiter, lock, &token);
}

bool FifoMutex::waitInLine(Waiter& waiter, std::unique_lock<std::mutex>& lock,
                           const std::stop_token* token) {
    if (!locked_ && head_ == nullptr) {
        locked_ = true;
        return true;
    }
    if (token != nullptr && token->stop_requested()) return false;
    append(waiter);
    waiter.wake.wait(
        lock, [&] { return waiter.granted || (token != nullptr && token->stop_requested()); });
    if (waiter.granted) return true;
    remove(waiter);
    return false;
}

bool FifoMutex::tryLock() {
    std::lock_guard lock(mutex_);
    if (locked_ || head_ != nullptr) return false;
    locked_ = true;
    return true;
}

void FifoMutex::unlock() {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        std::fputs("[velto] FifoMutex::unlock() without a matching lock\n", stderr);
        std::abort();
    }
    if (head_ == nullptr) {
        locked_ = false;
        return;
    }
    // Hand over: the mutex stays locked and now belongs to the first waiter. Notified under
    // the lock because the waiter's condition variable lives on its stack.
    Waiter* first = head_;
    remove(*first);
    first->granted = true;
    first->wake.notify_one();
}

bool FifoMutex::isLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t FifoMutex::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void FifoMutex::append(Waiter& waiter) {
    waiter.previous = tail_;
    waiter.next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = &waiter;
    } else {
        head_ = &waiter;
    }
    tail_ = &waiter;
    ++waiting_;
}

void FifoMutex::remove(Waiter& waiter) {
    if (waiter.previous != nullptr) {
        waiter.previous->next = waiter.next;
    } else {
        head_ = waiter.next;
    }
    if (waiter.next != nullptr) {
        waiter.next->previous = waiter.previous;
    } else {
        tail_ = waiter.previous;
    }
    waiter.previous = waiter.next = nullptr;
    --waiting_;
}

}  // namespace velto::base
