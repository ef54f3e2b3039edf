#pragma once

// Logging by category ("Library", "Journal", "Account", ...).
//
// Messages are formatted with fmt. Arguments wrapped in `priv()` are private: they are
// written as "<private>" unless VELTO_DEBUG is set, so paths, names and texts of the
// user never reach the system log by default. Everything else is public.
//
// Records go to journald when it runs, otherwise to standard error (notices and above,
// plus everything when VELTO_DEBUG is set). Tests can capture records with
// `ScopedLogCapture`.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velto::base {

enum class LogLevel { debug, info, notice, error, fault };

const char* logLevelName(LogLevel level);

// Whether VELTO_DEBUG is set to a non-empty value (read once).
bool debugEnabled();
// Overrides the VELTO_DEBUG answer, for tests. Returns the previous answer.
bool setDebugEnabledForTesting(bool enabled);

template <class T>
struct PrivateArg {
    const T& value;
};

// Marks a log argument as private.
template <class T>
PrivateArg<T> priv(const T& value) {
    return PrivateArg<T>{value};
}

struct LogRecord {
    LogLevel level;
    std::string category;
    std::string message;
};

// Delivers one finished record to the current sink.
void emitLog(LogLevel level, std::string_view category, std::string message);

class Logger {
public:
    explicit Logger(std::string category) : category_(std::move(category)) {}

    const std::string& category() const { return category_; }

    template <class... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        emitLog(level, category_, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::notice, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::fault, format, std::forward<Args>(args)...);
    }

private:
    std::string category_;
};

// Writes the debug trace line "[velto] <message>" to standard error, only when
// VELTO_DEBUG is set. The arguments are not formatted otherwise.
void writeDebugTrace(std::string_view message);
template <class... Args>
void debugTrace(fmt::format_string<Args...> format, Args&&... args) {
    if (debugEnabled()) writeDebugTrace(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, every log record is appended to `records()` instead of being written out.
// Captures nest; the innermost one receives the records.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Whether some record's message contains `text`.
    bool contains(std::string_view text) const;

private:
    friend void emitLog(LogLevel, std::string_view, std::string);
    void append(LogRecord record);

    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    ScopedLogCapture* previous_ = nullptr;
};

}  // namespace velto::base

template <class T>
struct fmt::formatter<velto::base::PrivateArg<T>> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const velto::base::PrivateArg<T>& arg, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        if (velto::base::debugEnabled()) {
            return fmt::format_to(ctx.out(), "{}", arg.value);
        }
        return fmt::formatter<std::string_view>::format("<private>", ctx);
    }
};
