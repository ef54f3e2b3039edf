#include "VeltoApp/Startup/AppSettings.hpp"

#include <mutex>
#include <string>

#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Settings/SettingsStore.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::app::AppSettings {

namespace fs = std::filesystem;

core::SettingsStore& store(const std::shared_ptr<core::BubbleStore>& bubbles) {
    static core::SettingsStore* made = nullptr;
    static std::once_flag once;
    std::call_once(once, [&] {
        // Lives as long as the process: every part of the application shares it.
        made = new core::SettingsStore(core::SettingsStore::locationFromEnvironment(),
                                       bubbles->gate(), bubbles->environment());
    });
    return *made;
}

fs::path expandedPath(std::string_view text, const fs::path& home) {
    // The settings file's variable is written the same way; its reading is the one rule.
    return core::SettingsStore::location(text, home).value_or(fs::path(std::string(text)));
}

fs::path libraryURL(const base::Environment& environment,
                    const std::optional<std::string>& settingsLibraryPath, const fs::path& home) {
    const auto standardized = [&](std::string_view text) {
        return fs::path(storage::PathAlias::standardized(expandedPath(text, home)));
    };
    if (const auto variable = environment.nonEmpty(kLibraryVariable))
        return standardized(*variable);
    if (settingsLibraryPath && !settingsLibraryPath->empty())
        return standardized(*settingsLibraryPath);
    return home / std::string(kDefaultLibrary);
}

fs::path libraryURL(const std::shared_ptr<core::BubbleStore>& bubbles) {
    const base::Environment environment = base::Environment::current();
    std::optional<std::string> configured;
    // Only read when the variable does not decide, as a missing settings file is no error.
    if (!environment.nonEmpty(kLibraryVariable)) configured = store(bubbles).load().libraryPath;
    return libraryURL(environment, configured, base::folders::home());
}

}  // namespace velto::app::AppSettings
