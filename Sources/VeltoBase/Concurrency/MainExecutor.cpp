#include "VeltoBase/Concurrency/MainExecutor.hpp"

#include <stdexcept>
#include <string>
#include <thread>

namespace velto::base {

namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id mainThreadId = std::this_thread::get_id();

}  // namespace

MainExecutor& MainExecutor::shared() {
    static MainExecutor executor;
    return executor;
}

bool MainExecutor::isMainThread() noexcept {
    return std::this_thread::get_id() == mainThreadId;
}

void MainExecutor::requireMainThread(const char* operation) {
    if (!isMainThread()) {
        throw std::logic_error(std::string("MainExecutor::") + operation +
                               " called off the main thread");
    }
}

void MainExecutor::schedule(TaskContext context, Job job) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = items_.empty();
    items_.push_back(Item{std::move(context), std::move(job)});
    arrived_.notify_one();
    // Under the lock, so that once setBackend() has replaced a backend no call reaches it.
    if (wasEmpty && backend_ != nullptr) backend_->wakeUp();
}

std::optional<MainExecutor::Item> MainExecutor::pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<Item> item(std::move(items_.front()));
    items_.pop_front();
    return item;
}

bool MainExecutor::runOnce() {
    requireMainThread("runOnce");
    auto item = pop();
    if (!item) return false;
    runJob(item->context, item->job);
    return true;
}

std::size_t MainExecutor::runPending() {
    requireMainThread("runPending");
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        count = items_.size();
    }
    std::size_t ran = 0;
    for (; ran < count; ++ran) {
        auto item = pop();
        if (!item) break;
        runJob(item->context, item->job);
    }
    return ran;
}

void MainExecutor::runUntil(const std::function<bool()>& done) {
    requireMainThread("runUntil");
    while (!done()) {
        std::optional<Item> item;
        {
            std::unique_lock lock(mutex_);
            arrived_.wait(lock, [&] { return !items_.empty(); });
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        runJob(item->context, item->job);
    }
}

void MainExecutor::setBackend(Backend* backend) {
    std::lock_guard lock(mutex_);
    backend_ = backend;
    if (backend_ != nullptr && !items_.empty()) backend_->wakeUp();
}

std::size_t MainExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace velto::base
