#include "VeltoBase/Concurrency/Task.hpp"

namespace velto::base {

namespace {

thread_local const std::stop_token* tlsRunningTask = nullptr;

}  // namespace

namespace detail {

RunningTaskScope::RunningTaskScope(const std::stop_token& token) noexcept
    : previous_(std::exchange(tlsRunningTask, &token)) {}

RunningTaskScope::~RunningTaskScope() {
    tlsRunningTask = previous_;
}

}  // namespace detail

bool TaskBase::isCancelled() noexcept {
    return tlsRunningTask != nullptr && tlsRunningTask->stop_requested();
}

std::stop_token TaskBase::currentStopToken() noexcept {
    return tlsRunningTask != nullptr ? *tlsRunningTask : std::stop_token();
}

}  // namespace velto::base
