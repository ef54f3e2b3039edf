#pragma once

// The work a library index starts by itself: each piece on a task of its own that begins
// with no task-local values, kept here so that the index can cancel it and, at its end,
// wait for it. A task's body must capture the index only weakly: a body that dropped the
// last strong reference would otherwise end the index from inside its own work.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"

namespace velto::core {

class LibraryIndexTasks {
public:
    using Body = std::function<void(std::stop_token)>;

    // The new task's id; nothing once shut down.
    std::optional<std::uint64_t> start(Body body) {
        std::vector<base::Task<void>> finished;
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->second.isFinished()) {
                finished.push_back(std::move(it->second));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        const std::uint64_t id = ++lastID_;
        tasks_.emplace(id, base::Task<void>::detached(
                               [body = std::move(body)](std::stop_token token) { body(token); }));
        return id;
        // `finished` is joined here, after the lock: those bodies have returned already.
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (const auto found = tasks_.find(id); found != tasks_.end()) found->second.cancel();
    }

    // Refuses new tasks, cancels every running one and waits for it (except the task that
    // calls this, which ends on its own).
    void shutdown() {
        std::map<std::uint64_t, base::Task<void>> running;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            running.swap(tasks_);
        }
        for (auto& [id, task] : running)
            task.cancel();
        running.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, base::Task<void>> tasks_;
    std::uint64_t lastID_ = 0;
    bool closed_ = false;
};

}  // namespace velto::core
