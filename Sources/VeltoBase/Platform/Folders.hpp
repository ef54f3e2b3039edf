#pragma once

// The per-user base folders after the XDG Base Directory rules.
//
// Each reads its environment variable when it holds an absolute path and falls back to
// the default below the home folder otherwise (a relative value is ignored, as the rules
// require). Nothing is created here: callers create the folders they write into.

#include <filesystem>
#include <optional>

namespace velto::base::folders {

// $HOME, else the password database's home of the current user, else "/".
std::filesystem::path home();

// $XDG_DATA_HOME or ~/.local/share: the application support data.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME or ~/.config: preferences.
std::filesystem::path configHome();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheHome();
// $XDG_STATE_HOME or ~/.local/state: logs and state that survives restarts.
std::filesystem::path stateHome();
// $XDG_RUNTIME_DIR when set and absolute.
std::optional<std::filesystem::path> runtimeDir();
// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temporary();

}  // namespace velto::base::folders
