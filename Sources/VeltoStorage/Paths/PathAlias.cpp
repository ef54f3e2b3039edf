#include "VeltoStorage/Paths/PathAlias.hpp"

#include <algorithm>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::storage {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const PathAliasTable& PathAliasTable::platform() {
    // Linux has no alias folders: nothing is folded or unfolded.
    static const PathAliasTable table;
    return table;
}

const PathAliasTable& PathAliasTable::macOS() {
    static const PathAliasTable table{{{"/var", "/private/var"}, {"/tmp", "/private/tmp"}}};
    return table;
}

std::string PathAlias::fold(std::string_view text) {
    return fold(text, PathAliasTable::platform());
}

std::string PathAlias::fold(std::string_view text, const PathAliasTable& table) {
    for (const auto& entry : table.entries) {
        if (startsWith(text, entry.target) && text.size() > entry.target.size() &&
            text[entry.target.size()] == '/') {
            return entry.alias + std::string(text.substr(entry.target.size()));
        }
    }
    return std::string(text);
}

std::string PathAlias::unfold(std::string_view text) {
    return unfold(text, PathAliasTable::platform());
}

std::string PathAlias::unfold(std::string_view text, const PathAliasTable& table) {
    for (const auto& entry : table.entries) {
        if (startsWith(text, entry.alias) &&
            (text.size() == entry.alias.size() || text[entry.alias.size()] == '/')) {
            return entry.target + std::string(text.substr(entry.alias.size()));
        }
    }
    return std::string(text);
}

namespace {

// Whether `path` is already in standard form: no empty, "." or ".." component and no
// trailing separator (the common case, copied as it is).
bool isStandard(std::string_view path) {
    if (path.empty() || (path.size() > 1 && path.back() == '/')) return false;
    std::size_t start = path.front() == '/' ? 1 : 0;
    if (start == 1 && path.size() == 1) return true;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

std::string PathAlias::standardized(std::string_view path) {
    if (isStandard(path)) return std::string(path);
    const bool absolute = !path.empty() && path.front() == '/';
    std::string out;
    out.reserve(path.size() + 1);
    if (absolute) out.push_back('/');
    const std::size_t floor = absolute ? 1 : 0;
    // Components that a ".." may still remove (a relative path keeps its leading "..").
    std::size_t removable = 0;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (removable > 0) {
                std::size_t cut = out.rfind('/');
                out.resize(cut == std::string::npos ? 0 : std::max(cut, floor));
                --removable;
                continue;
            }
            // ".." above "/" stays at "/".
            if (absolute) continue;
        } else {
            ++removable;
        }
        if (out.size() > floor) out.push_back('/');
        out.append(part);
    }
    if (out.empty() && !path.empty()) return std::string(".");
    return out;
}

std::vector<std::string_view> PathAlias::components(std::string_view standardizedPath) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < standardizedPath.size()) {
        size_t slash = standardizedPath.find('/', start);
        if (slash == std::string_view::npos) slash = standardizedPath.size();
        if (slash > start) parts.push_back(standardizedPath.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string PathAlias::canonical(std::string_view path) {
    return canonical(path, PathAliasTable::platform());
}

std::string PathAlias::canonical(std::string_view path, const PathAliasTable& table) {
    std::string text = standardized(path);
    if (table.entries.empty()) return text;
    return fold(text, table);
}

std::optional<RelativePath> PathAlias::relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root) {
    return relative(url, root, PathAliasTable::platform());
}

std::optional<RelativePath> PathAlias::relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root,
                                                const PathAliasTable& table) {
    // Only absolute paths stand for places on disk.
    if (!url.is_absolute()) return std::nullopt;
    return PathRoot(root, table).relative(canonical(url.native(), table));
}

std::filesystem::path PathAlias::rebase(const std::filesystem::path& url,
                                        const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (auto rel = relative(url, from)) return rel->resolved(to);
    return url;
}

namespace {

// Whether a component of a path equals a root component kept in NFC.
bool sameComponent(std::string_view component, const std::string& key) {
    if (component == key) return true;
    // ASCII is its own NFC (non-ASCII text can still normalise to ASCII: KELVIN SIGN is "K").
    if (base::isAscii(component) && base::isAscii(key)) return false;
    return base::normalizeNFC(component) == key;
}

}  // namespace

PathRoot::PathRoot(const std::filesystem::path& root, const PathAliasTable& table)
    : absolute_(root.is_absolute()), text_(PathAlias::canonical(root.native(), table)) {
    for (auto component : PathAlias::components(text_))
        keys_.push_back(base::normalizeNFC(component));
}

std::optional<std::size_t> PathRoot::below(std::string_view canonicalPath) const {
    if (!absolute_ || canonicalPath.empty() || canonicalPath.front() != '/') return std::nullopt;
    if (keys_.empty()) {
        // The file-system root contains only itself.
        if (canonicalPath.size() == 1) return canonicalPath.size();
        return std::nullopt;
    }
    std::size_t position = 0;  // at the "/" before the next component
    for (const auto& key : keys_) {
        if (position >= canonicalPath.size()) return std::nullopt;
        std::size_t start = position + 1;
        std::size_t end = canonicalPath.find('/', start);
        if (end == std::string_view::npos) end = canonicalPath.size();
        if (!sameComponent(canonicalPath.substr(start, end - start), key)) return std::nullopt;
        position = end;
    }
    return position;
}

std::optional<RelativePath> PathRoot::relative(std::string_view canonicalPath) const {
    auto offset = below(canonicalPath);
    if (!offset) return std::nullopt;
    return relativeOf(canonicalPath.substr(*offset));
}

std::optional<RelativePath> PathRoot::relativeOf(std::string_view tail) {
    // The tail comes straight from the caller's own text, so its spelling (Unicode
    // normalisation form included) is kept.
    std::vector<std::string> components;
    for (auto component : PathAlias::components(tail))
        components.emplace_back(component);
    try {
        return RelativePath(std::move(components));
    } catch (...) {
        // A component that is not valid UTF-8 has no relative path.
        return std::nullopt;
    }
}

}  // namespace velto::storage
