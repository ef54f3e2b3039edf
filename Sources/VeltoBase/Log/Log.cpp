#include "VeltoBase/Log/Log.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(VELTO_HAVE_SYSTEMD)
#include <systemd/sd-journal.h>
#endif

namespace velto::base {

namespace {

std::atomic<int> gDebugOverride{-1};

std::mutex gCaptureMutex;
ScopedLogCapture* gCapture = nullptr;

bool readDebugEnvironment() {
    const char* value = std::getenv("VELTO_DEBUG");
    return value != nullptr && *value != '\0';
}

#if defined(VELTO_HAVE_SYSTEMD)
bool journalAvailable() {
    static const bool available = [] {
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return available;
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}
#endif

void writeToStandardError(const std::string& line) {
    // One write per record so concurrent records do not interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "?";
}

bool debugEnabled() {
    static const bool fromEnvironment = readDebugEnvironment();
    const int override = gDebugOverride.load(std::memory_order_relaxed);
    return override < 0 ? fromEnvironment : override != 0;
}

bool setDebugEnabledForTesting(bool enabled) {
    const bool previous = debugEnabled();
    gDebugOverride.store(enabled ? 1 : 0, std::memory_order_relaxed);
    return previous;
}

void emitLog(LogLevel level, std::string_view category, std::string message) {
    {
        std::lock_guard lock(gCaptureMutex);
        if (gCapture != nullptr) {
            gCapture->append(LogRecord{level, std::string(category), std::move(message)});
            return;
        }
    }
#if defined(VELTO_HAVE_SYSTEMD)
    if (journalAvailable()) {
        const std::string cat(category);
        ::sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", syslogPriority(level),
                          "SYSLOG_IDENTIFIER=velto", "VELTO_CATEGORY=%s", cat.c_str(), nullptr);
        return;
    }
#endif
    if (level < LogLevel::notice && !debugEnabled()) return;
    writeToStandardError(
        fmt::format("velto [{}] {}: {}\n", category, logLevelName(level), message));
}

void writeDebugTrace(std::string_view message) {
    writeToStandardError(fmt::format("[velto] {}\n", message));
}

ScopedLogCapture::ScopedLogCapture() {
    std::lock_guard lock(gCaptureMutex);
    previous_ = gCapture;
    gCapture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
    std::lock_guard lock(gCaptureMutex);
    gCapture = previous_;
}

void ScopedLogCapture::append(LogRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

std::vector<LogRecord> ScopedLogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool ScopedLogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace velto::base
