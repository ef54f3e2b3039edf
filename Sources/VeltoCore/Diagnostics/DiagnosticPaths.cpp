#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"

#include <optional>

#include "VeltoBase/Platform/Folders.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteValue(const base::Environment& environment, const char* name) {
    const auto value = environment.value(name);
    if (!value || !value->starts_with('/')) return std::nullopt;
    return fs::path(*value);
}

fs::path home(const base::Environment& environment) {
    return absoluteValue(environment, "HOME").value_or(base::folders::home());
}

}  // namespace

fs::path DiagnosticPaths::logs(const base::Environment& environment) {
    if (const auto found = environment.nonEmpty(kLogsVariable)) {
        const std::string value(*found);
        fs::path folder;
        if (value == "~") {
            folder = home(environment);
        } else if (value.starts_with("~/")) {
            folder = home(environment) / value.substr(2);
        } else {
            folder = fs::path(value);
        }
        if (folder.is_relative()) folder = fs::current_path() / folder;
        folder = folder.lexically_normal();
        if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
        return folder;
    }
    const fs::path state =
        absoluteValue(environment, "XDG_STATE_HOME").value_or(home(environment) / ".local/state");
    return state / "velto" / "logs";
}

fs::path DiagnosticPaths::crashReports(const base::Environment& environment) {
    return logs(environment) / "DiagnosticReports";
}

}  // namespace velto::core
