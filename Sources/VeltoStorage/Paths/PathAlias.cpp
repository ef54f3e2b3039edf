#include "VeltoStorage/Paths/PathAlias.hpp"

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

std::string PathAlias::standardized(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            // ".." above "/" stays at "/".
        } else {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    if (parts.empty()) return std::string(absolute ? "/" : (path.empty() ? "" : "."));
    size_t length = absolute ? 1 : 0;
    for (auto part : parts)
        length += part.size() + 1;
    std::string result;
    result.reserve(length);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (absolute || i > 0) result.push_back('/');
        result.append(parts[i].data(), parts[i].size());
    }
    return result;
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

std::optional<RelativePath> PathAlias::relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root) {
    return relative(url, root, PathAliasTable::platform());
}

std::optional<RelativePath> PathAlias::relative(const std::filesystem::path& url,
                                                const std::filesystem::path& root,
                                                const PathAliasTable& table) {
    // Only absolute paths stand for places on disk.
    if (!url.is_absolute() || !root.is_absolute()) return std::nullopt;
    const std::string p = fold(standardized(url), table);
    const std::string b = fold(standardized(root), table);
    if (base::canonicallyEqual(p, b)) return RelativePath::root();
    if (b == "/") return std::nullopt;
    auto pc = components(p);
    auto bc = components(b);
    if (bc.size() > pc.size()) return std::nullopt;
    for (size_t i = 0; i < bc.size(); ++i) {
        if (!base::canonicallyEqual(pc[i], bc[i])) return std::nullopt;
    }
    // The tail comes straight from the caller's own text, so its spelling (Unicode
    // normalisation form included) is kept.
    std::vector<std::string> tail;
    tail.reserve(pc.size() - bc.size());
    for (size_t i = bc.size(); i < pc.size(); ++i)
        tail.emplace_back(pc[i]);
    try {
        return RelativePath(std::move(tail));
    } catch (...) {
        // A component that is not valid UTF-8 has no relative path.
        return std::nullopt;
    }
}

std::filesystem::path PathAlias::rebase(const std::filesystem::path& url,
                                        const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (auto rel = relative(url, from)) return rel->resolved(to);
    return url;
}

}  // namespace velto::storage
