#pragma once

// Where the application's settings and its library are for the whole process. Still to
// grow: resolving a library folder for onboarding and selecting one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {
class Environment;
}
namespace velto::core {
class BubbleStore;
class SettingsStore;
}  // namespace velto::core

namespace velto::app::AppSettings {

// Names the library folder when set and not empty.
inline constexpr std::string_view kLibraryVariable = "VELTO_LIBRARY";
// The library folder of a first run, below the home folder.
inline constexpr std::string_view kDefaultLibrary = "本地/Velto/测试库";

// The process's settings store, made on first use over VELTO_SETTINGS (read then, once)
// and the library gate of `store`; later calls answer the same store whatever they pass.
core::SettingsStore& store(const std::shared_ptr<core::BubbleStore>& store);

// A path as a user writes it: a leading "~" or "~user" expanded, a relative path taken from
// the current folder.
std::filesystem::path expandedPath(std::string_view text, const std::filesystem::path& home);

// The library folder to open: VELTO_LIBRARY of `environment` (expanded, standardised), else
// the library path of `settings` when not empty (the same), else the default folder in
// `home`. Never fails; nothing is examined or created.
std::filesystem::path libraryURL(const base::Environment& environment,
                                 const std::optional<std::string>& settingsLibraryPath,
                                 const std::filesystem::path& home);
// The same for this process: its environment, the process's settings store and home folder.
std::filesystem::path libraryURL(const std::shared_ptr<core::BubbleStore>& store);

}  // namespace velto::app::AppSettings
