#pragma once

// The record of an uncaught exception, written into the logs folder for the support report
// to summarise. Still to grow: moves to the user interface's system services with the crash
// handler that calls it.
//
// File "exception-yyyy-MM-ddTHHmmssZ.log" (UTC); UTF-8 lines, each ended by a line feed:
//   Velto <version line>
//   时间：<ISO 8601 time>
//   异常：<name: a signal such as SIGSEGV, or a C++ exception type such as std::bad_alloc>
//   原因：<reason, "-" when there is none>
//   调用栈：
//   <one line per call-stack symbol>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class CrashReport {
public:
    CrashReport() = delete;

    using Time = std::chrono::sys_time<std::chrono::microseconds>;

    // Writes one record into the folder `to` (created when missing) and returns its path. A
    // line break inside a value becomes a space, so no value can pose as a line of its own.
    static std::filesystem::path write(std::string_view name, std::string_view reason,
                                       const std::vector<std::string>& symbols,
                                       std::string_view version, const std::filesystem::path& to,
                                       Time date, const storage::StorageEnvironment& environment);

    // "exception-2026-03-01T081530Z.log" for that time.
    static std::string fileName(Time date);
    // The record's text.
    static std::string text(std::string_view name, std::string_view reason,
                            const std::vector<std::string>& symbols, std::string_view version,
                            Time date);
};

}  // namespace velto::core
