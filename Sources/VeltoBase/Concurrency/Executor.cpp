#include "VeltoBase/Concurrency/Executor.hpp"

#include <mutex>

#include <fmt/format.h>

#include "VeltoBase/Log/Log.hpp"

namespace velto::base {

namespace {

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

UncaughtJobErrorHandler& handlerSlot() {
    static UncaughtJobErrorHandler handler;
    return handler;
}

void logUncaught(std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    static const Logger log("Concurrency");
    log.fault("后台任务抛出了未处理的错误：{}", what);
}

}  // namespace

void Executor::runJob(const TaskContext& context, Job& job) noexcept {
    TaskContext::Install install(context);
    try {
        job();
    } catch (...) {
        reportUncaughtJobError(std::current_exception());
    }
}

InlineExecutor& InlineExecutor::shared() {
    static InlineExecutor executor;
    return executor;
}

void setUncaughtJobErrorHandler(UncaughtJobErrorHandler handler) {
    std::lock_guard lock(handlerMutex());
    handlerSlot() = std::move(handler);
}

void reportUncaughtJobError(std::exception_ptr error) noexcept {
    UncaughtJobErrorHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = handlerSlot();
    }
    try {
        if (handler) {
            handler(error);
        } else {
            logUncaught(error);
        }
    } catch (...) {
        // A failing error handler has nowhere left to report to.
    }
}

}  // namespace velto::base
