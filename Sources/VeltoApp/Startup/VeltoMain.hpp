#pragma once

// How the program runs, chosen from its arguments alone: the library dump, a command-line
// tool that prints a library's tree and never starts the window system, or the application.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::app::VeltoMain {

// The argument that selects the library dump, written exactly so.
inline constexpr std::string_view kDumpLibrary = "--dump-library";

struct DumpMode {
    // The library folder given after the option; none when the option is the last argument
    // or followed by another option ("--" and more).
    std::optional<std::string> path;

    friend bool operator==(const DumpMode&, const DumpMode&) = default;
};

// The dump, when an argument (element 0, the program's path, included) equals
// "--dump-library": the first such argument counts and every other is ignored. Otherwise
// none: the application runs.
std::optional<DumpMode> dumpMode(std::span<const std::string> arguments);

}  // namespace velto::app::VeltoMain
