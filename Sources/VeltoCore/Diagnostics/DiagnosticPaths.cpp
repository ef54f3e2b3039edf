#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>

#include "VeltoBase/Platform/Folders.hpp"

extern char** environ;

namespace velto::core {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteValue(const DiagnosticPaths::Environment& environment,
                                      const char* name) {
    auto found = environment.find(name);
    if (found == environment.end() || !found->second.starts_with('/')) return std::nullopt;
    return fs::path(found->second);
}

fs::path home(const DiagnosticPaths::Environment& environment) {
    return absoluteValue(environment, "HOME").value_or(base::folders::home());
}

}  // namespace

fs::path DiagnosticPaths::logs(const Environment& environment) {
    auto found = environment.find(kLogsVariable);
    if (found != environment.end() && !found->second.empty()) {
        const std::string& value = found->second;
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

fs::path DiagnosticPaths::crashReports(const Environment& environment) {
    return logs(environment) / "DiagnosticReports";
}

DiagnosticPaths::Environment DiagnosticPaths::processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        environment.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                            std::string(equals + 1));
    }
    return environment;
}

}  // namespace velto::core
