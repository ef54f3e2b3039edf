#include "VeltoBase/Concurrency/SerialQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velto::base {

namespace {

thread_local const void* tlsCurrentQueue = nullptr;

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const void* queue) noexcept
        : previous_(std::exchange(tlsCurrentQueue, queue)) {}
    ~CurrentQueueScope() { tlsCurrentQueue = previous_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    const void* previous_;
};

}  // namespace

namespace detail {

const void* currentSerialQueue() noexcept {
    return tlsCurrentQueue;
}

}  // namespace detail

struct SerialQueue::Core {
    struct Item {
        TaskContext context;
        Job job;
    };

    Core(std::string queueLabel, std::chrono::milliseconds idle)
        : label(std::move(queueLabel)), idleWorkerLifetime(idle) {}

    static void workerLoop(const std::shared_ptr<Core>& core);

    const std::string label;
    const std::chrono::milliseconds idleWorkerLifetime;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;
    std::thread worker;
    bool workerRunning = false;
    bool closed = false;
};

// The default idle lifetime is long enough that a burst of jobs reuses one thread and short
// enough that idle queues hold no thread.
SerialQueue::SerialQueue(std::string label, std::chrono::milliseconds idleWorkerLifetime)
    : core_(std::make_shared<Core>(std::move(label), idleWorkerLifetime)) {}

SerialQueue::~SerialQueue() {
    std::thread worker;
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        worker = std::move(core_->worker);
    }
    core_->wake.notify_all();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own worker: the worker keeps the core alive, finishes the queued
        // jobs and ends by itself.
        worker.detach();
        return;
    }
    // The worker runs what is queued, sees `closed` and ends.
    worker.join();
}

const std::string& SerialQueue::label() const noexcept {
    return core_->label;
}

void SerialQueue::schedule(TaskContext context, Job job) {
    // A refused job is destroyed here, outside the lock; a promise it owns breaks.
    enqueue(std::move(context), std::move(job));
}

bool SerialQueue::enqueue(TaskContext context, Job job) {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    if (core.closed) return false;
    core.items.push_back(Core::Item{std::move(context), std::move(job)});
    if (core.workerRunning) {
        lock.unlock();
        core.wake.notify_one();
        return true;
    }
    // The previous worker, if any, has left its loop for good (it cleared `workerRunning`
    // under this lock as its last step), so this join is immediate.
    if (core.worker.joinable()) core.worker.join();
    core.workerRunning = true;
    try {
        core.worker = std::thread([core = core_] { Core::workerLoop(core); });
    } catch (...) {
        core.workerRunning = false;
        core.items.pop_back();
        throw;
    }
    return true;
}

void SerialQueue::Core::workerLoop(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->mutex);
    for (;;) {
        if (core->items.empty()) {
            if (core->closed) break;
            if (!core->wake.wait_for(lock, core->idleWorkerLifetime,
                                     [&] { return !core->items.empty() || core->closed; })) {
                break;
            }
            continue;
        }
        Item item = std::move(core->items.front());
        core->items.pop_front();
        lock.unlock();
        {
            CurrentQueueScope current(core.get());
            runJob(item.context, item.job);
        }
        // Whatever the job captured is released before the lock is taken again: its
        // destructors may submit to this queue, or even destroy it.
        item = Item{};
        lock.lock();
    }
    core->workerRunning = false;
}

}  // namespace velto::base
