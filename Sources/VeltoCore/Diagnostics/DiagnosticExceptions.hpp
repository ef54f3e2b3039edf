#pragma once

// Short summaries of the newest exception records of the logs folder, for the support
// report: the time, the version, the exception's name when it is a known one and the
// length of the call stack. Nothing else of a record (its reason, its stack) is shown.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class DiagnosticExceptions {
public:
    DiagnosticExceptions() = delete;

    using Time = std::chrono::sys_seconds;

    // At most this many records are read, newest first.
    static constexpr std::size_t kMaximumRecords = 5;
    // A record beyond this size is not one the crash handler wrote.
    static constexpr std::size_t kMaximumRecordBytes = 1024 * 1024;

    // One line per record of `directory`, newest first; "没有异常记录" when there is none or
    // the folder is missing. A record that cannot be read gives "读取失败：" and the error
    // code in its line. Any other failure to list the folder is thrown.
    static std::string read(storage::FileSystem& fs, const std::filesystem::path& directory);

    // `line` when it has the form of the application's version line, else "已省略".
    static std::string version(std::string_view line);

    // The time of an exception record's file name ("exception-2026-03-01T081530Z.log"),
    // nothing for any other name.
    static std::optional<Time> recordTime(std::string_view name);

    // The summary line of one record's text.
    static std::string summary(std::string_view text, Time time);

    // Whether `name` is one the summary may show: a fatal signal or a standard C++
    // exception type.
    static bool isKnownName(std::string_view name);
};

}  // namespace velto::core
