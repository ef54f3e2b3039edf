#pragma once

// The command-line library dump ("velto --dump-library [path]"): reads one library folder the
// way the application does and prints its Bubble tree, a summary line and the scan warnings
// on standard output, or one failure line on standard error.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace velto::core {
class LibraryTree;
}

namespace velto::app::LibraryDump {

inline constexpr const char* kFailure = "读取 Bubble 库失败：";

// The dump's text: one line per Bubble, depth first, indented by two spaces per level below
// the roots, its name and " [format]"; the summary of roots, Bubbles and `took`; one line
// per warning.
std::string text(const core::LibraryTree& tree, std::chrono::nanoseconds took);
// A time span as the summary shows it: seconds as a decimal number and the unit word.
std::string span(std::chrono::nanoseconds took);

// Prepares the application's data folders as the window mode does, reads the library at
// `path` (a leading "~" expanded), else the library of the settings, through the installed
// process-wide store, and prints it to `out`. 0 after a complete dump; 1 after any failure,
// whose line goes to `err` alone.
std::int32_t run(const std::optional<std::string>& path, std::FILE* out = stdout,
                 std::FILE* err = stderr);

}  // namespace velto::app::LibraryDump
