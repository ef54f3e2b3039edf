#include "VeltoApp/Startup/VeltoMain.hpp"

namespace velto::app::VeltoMain {

std::optional<DumpMode> dumpMode(std::span<const std::string> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != kDumpLibrary) continue;
        DumpMode mode;
        // A single dash may begin a folder's name; only a double dash marks another option.
        if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--"))
            mode.path = arguments[i + 1];
        return mode;
    }
    return std::nullopt;
}

}  // namespace velto::app::VeltoMain
