#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"

namespace velto::core {

namespace {

std::mutex& processSinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Lives until the process ends: never destroyed among the other statics at exit, while a
// late producer may still reach it.
std::shared_ptr<DiagnosticEvents>& processSink() {
    static auto* sink = new std::shared_ptr<DiagnosticEvents>();
    return *sink;
}

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

std::optional<std::string> nestedCode(const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr()) return std::nullopt;
    return DiagnosticErrorCode::make(nested->nested_ptr());
}

}  // namespace

DiagnosticEvents::DiagnosticEvents(std::filesystem::path directory,
                                   storage::StorageEnvironment environment)
    : directory_(std::move(directory)), environment_(std::move(environment)) {}

DiagnosticEvents::~DiagnosticEvents() = default;

void DiagnosticEvents::installProcessSink(std::filesystem::path directory,
                                          storage::StorageEnvironment environment) {
    installProcessSink(
        std::make_shared<DiagnosticEvents>(std::move(directory), std::move(environment)));
}

void DiagnosticEvents::installProcessSink(std::shared_ptr<DiagnosticEvents> instance) {
    std::lock_guard lock(processSinkMutex());
    if (processSink() != nullptr || instance == nullptr) {
        stop("DiagnosticEvents: the process-wide event log is installed once, with an instance");
    }
    processSink() = std::move(instance);
}

std::shared_ptr<DiagnosticEvents> DiagnosticEvents::current() {
    if (auto bound = contextual.get()) return bound;
    {
        std::lock_guard lock(processSinkMutex());
        if (auto installed = processSink()) return installed;
    }
    stop("App 在组合根调用 installProcessSink(directory:)；测试用 $contextual 绑定任务内的接收者");
}

std::filesystem::path DiagnosticEvents::file() const {
    return directory_ / DiagnosticFiles::kEventFileName;
}

DiagnosticEvent::Time DiagnosticEvents::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(environment_.now());
}

void DiagnosticEvents::record(const std::exception& error, DiagnosticArea area,
                              const std::exception* underlying,
                              std::optional<DiagnosticDetail> detail) noexcept {
    try {
        DiagnosticEvent event;
        event.t = now();
        event.area = area;
        event.code = DiagnosticErrorCode::make(error);
        event.underlying =
            underlying != nullptr ? DiagnosticErrorCode::make(*underlying) : nestedCode(error);
        event.detail = detail;
        enqueue(std::move(event));
    } catch (const std::exception& failure) {
        logger_.fault("诊断记录写入失败：{}", DiagnosticErrorCode::make(failure));
    }
}

void DiagnosticEvents::record(const std::exception_ptr& error, DiagnosticArea area,
                              std::optional<DiagnosticDetail> detail) noexcept {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            record(failure, area, nullptr, detail);
            return;
        } catch (...) {
        }
    }
    try {
        enqueue(DiagnosticEvent{.t = now(),
                                .area = area,
                                .code = DiagnosticErrorCode::make(error),
                                .underlying = std::nullopt,
                                .detail = detail});
    } catch (const std::exception& failure) {
        logger_.fault("诊断记录写入失败：{}", DiagnosticErrorCode::make(failure));
    }
}

void DiagnosticEvents::recordAndWait(const std::exception& error, DiagnosticArea area,
                                     const std::exception* underlying,
                                     std::optional<DiagnosticDetail> detail) {
    record(error, area, underlying, detail);
    flush();
}

std::optional<DiagnosticArea> DiagnosticEvents::area(std::string_view domain) {
    if (domain == "turn" || domain == "launch") return DiagnosticArea::engine;
    if (domain == "session.log" || domain == "session.adoption" || domain == "session.sweep" ||
        domain == "ledger") {
        return DiagnosticArea::session;
    }
    if (domain == "library" || domain == "airun" || domain == "journal" ||
        domain == "maintenance") {
        return DiagnosticArea::library;
    }
    if (domain == "account") return DiagnosticArea::account;
    return std::nullopt;
}

void DiagnosticEvents::record(const DiagnosticCode& code) {
    const auto filed = area(code.domain);
    if (!filed) return;
    std::string text = code.domain + "." + code.name;
    if (!DiagnosticErrorCode::isValid(text)) return;
    enqueue(DiagnosticEvent{.t = now(),
                            .area = *filed,
                            .code = std::move(text),
                            .underlying = std::nullopt,
                            .detail = std::nullopt});
}

void DiagnosticEvents::enqueue(DiagnosticEvent event) noexcept {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        try {
            queued_.push_back(std::move(event));
        } catch (...) {
            return;
        }
        ++queuedCount_;
        schedule = !drainScheduled_;
        drainScheduled_ = true;
    }
    // One drain takes everything queued until it starts: a burst costs one write, not one
    // per event, and the order of the queue is the order in the file.
    if (schedule) writer_.execute([this] { drain(); });
}

void DiagnosticEvents::drain() {
    std::vector<DiagnosticEvent> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queued_);
        drainScheduled_ = false;
    }
    persist(batch);
    {
        std::lock_guard lock(mutex_);
        settledCount_ += batch.size();
    }
    settled_.notify_all();
}

void DiagnosticEvents::persist(const std::vector<DiagnosticEvent>& batch) {
    try {
        const DiagnosticEvent::Time time = now();
        const std::filesystem::path target = file();
        DiagnosticFiles::Contents contents =
            DiagnosticFiles::read(*environment_.fileSystem, target, time);
        if (contents.skipped > 0) reportSkipped(contents.skipped, contents.firstFailure);

        std::vector<DiagnosticEvent>& events = contents.events;
        events.insert(events.end(), batch.begin(), batch.end());
        DiagnosticFiles::bound(events, time);

        std::string text;
        text.reserve(events.size() * 96);
        for (const DiagnosticEvent& event : events) {
            text += event.encoded();
            text += '\n';
        }
        storage::Directories(environment_).create(directory_);
        storage::AtomicFile(environment_).write(text, target, storage::Durability::visible);
    } catch (const std::exception& failure) {
        logger_.fault("诊断记录写入失败：{}", DiagnosticErrorCode::make(failure));
    } catch (...) {
        logger_.fault("诊断记录写入失败：{}", "Unknown.?");
    }
}

void DiagnosticEvents::reportSkipped(std::size_t count,
                                     const std::optional<std::string>& firstFailure) {
    {
        std::lock_guard lock(mutex_);
        if (reportedSkipped_) return;
        reportedSkipped_ = true;
    }
    logger_.error("诊断记录文件中有无法解码的行，已跳过 {} 行：{}", count,
                  firstFailure.value_or("Unknown.?"));
}

void DiagnosticEvents::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queuedCount_;
    settled_.wait(lock, [&] { return settledCount_ >= target; });
}

std::vector<DiagnosticEvent> DiagnosticEvents::snapshot() {
    flush();
    DiagnosticFiles::Contents contents =
        DiagnosticFiles::read(*environment_.fileSystem, file(), now());
    if (contents.skipped > 0) reportSkipped(contents.skipped, contents.firstFailure);
    return std::move(contents.events);
}

}  // namespace velto::core
