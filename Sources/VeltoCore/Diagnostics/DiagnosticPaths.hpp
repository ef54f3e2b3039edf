#pragma once

// Where the diagnostics live: the logs folder and the folder of crash reports.

#include <filesystem>

#include "VeltoBase/Platform/Environment.hpp"

namespace velto::core {

class DiagnosticPaths {
public:
    DiagnosticPaths() = delete;

    // Overrides the logs folder when set and not empty.
    static constexpr const char* kLogsVariable = "VELTO_LOGS";

    // `VELTO_LOGS` when set and not empty, a leading "~" standing for the home folder and a
    // relative path taken from the current folder; otherwise "velto/logs" in the state
    // folder ($XDG_STATE_HOME when absolute, else ~/.local/state). The home folder is $HOME
    // when absolute, else the user's. Nothing is created.
    static std::filesystem::path logs(const base::Environment& environment);
    // "DiagnosticReports" in the logs folder.
    static std::filesystem::path crashReports(const base::Environment& environment);
};

}  // namespace velto::core
