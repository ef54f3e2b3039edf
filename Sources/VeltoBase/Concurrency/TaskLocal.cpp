#include "VeltoBase/Concurrency/TaskLocal.hpp"

#include <atomic>

namespace velto::base {

namespace {

thread_local std::shared_ptr<const detail::TaskBinding> tlsBindings;

}  // namespace

namespace detail {

std::uint64_t newTaskLocalKey() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

const TaskBinding* currentTaskBindings() noexcept {
    return tlsBindings.get();
}

}  // namespace detail

TaskContext TaskContext::current() {
    return TaskContext(tlsBindings);
}

TaskContext::Install::Install(TaskContext context) noexcept
    : previous_(std::exchange(tlsBindings, std::move(context.head_))) {}

TaskContext::Install::~Install() {
    // Release the installed list only after the previous one is back, so that a binding's
    // destructor that reads task-locals sees a consistent context.
    auto installed = std::exchange(tlsBindings, std::move(previous_));
}

}  // namespace velto::base
