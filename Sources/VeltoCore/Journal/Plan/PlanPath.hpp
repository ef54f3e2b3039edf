#pragma once

// Tests on compared path texts (standardised, absolute, "/"-separated): whole components
// only, so "/a/bc" never lies inside "/a/b".

#include <optional>
#include <string>
#include <string_view>

namespace velto::core::PlanPath {

// `path` is `folder` or lies below it.
inline bool inside(std::string_view path, std::string_view folder) {
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) return true;
    return folder == "/" || path[folder.size()] == '/';
}

// The folder that holds `path`; nothing for "/".
inline std::optional<std::string_view> parentKey(std::string_view path) {
    if (path.size() <= 1) return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// `path` (inside `from`) moved to the same place below `to`.
inline std::string rebased(std::string_view path, std::string_view from, std::string_view to) {
    std::string_view rest =
        from == "/" ? (path == "/" ? std::string_view() : path) : path.substr(from.size());
    if (rest.empty()) return std::string(to);
    if (to == "/") return std::string(rest);
    return std::string(to) + std::string(rest);
}

}  // namespace velto::core::PlanPath
