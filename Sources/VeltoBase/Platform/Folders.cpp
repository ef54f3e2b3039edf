#include "VeltoBase/Platform/Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velto::base::folders {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path home() {
    if (auto fromEnv = absoluteFromEnvironment("HOME")) return *fromEnv;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return fs::path(result->pw_dir);
    }
    return fs::path("/");
}

fs::path dataHome() {
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() / ".local" / "share");
}

fs::path configHome() {
    return absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(home() / ".config");
}

fs::path cacheHome() {
    return absoluteFromEnvironment("XDG_CACHE_HOME").value_or(home() / ".cache");
}

fs::path stateHome() {
    return absoluteFromEnvironment("XDG_STATE_HOME").value_or(home() / ".local" / "state");
}

std::optional<fs::path> runtimeDir() {
    return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

fs::path temporary() {
    return absoluteFromEnvironment("TMPDIR").value_or(fs::path("/tmp"));
}

}  // namespace velto::base::folders
