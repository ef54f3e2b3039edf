#include "VeltoStorage/Paths/RelativePath.hpp"

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {

namespace {

std::string join(const std::vector<std::string>& components) {
    std::string text;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) text += '/';
        text += components[i];
    }
    return text;
}

}  // namespace

bool RelativePath::isValidComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.find('/') != std::string_view::npos) return false;
    if (component.find('\0') != std::string_view::npos) return false;
    return base::isValidUtf8(component);
}

RelativePath::RelativePath(std::vector<std::string> components) {
    for (const auto& component : components) {
        if (!isValidComponent(component)) throw StorageError::invalidRelativePath(join(components));
    }
    components_ = std::move(components);
}

RelativePath::RelativePath(std::string_view text) {
    if (text.empty()) return;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    for (const auto& piece : pieces) {
        if (!isValidComponent(piece)) throw StorageError::invalidRelativePath(std::string(text));
    }
    components_ = std::move(pieces);
}

const RelativePath& RelativePath::root() {
    static const RelativePath empty;
    return empty;
}

std::string RelativePath::string() const {
    return join(components_);
}

RelativePath RelativePath::appending(const RelativePath& other) const {
    RelativePath result = *this;
    result.components_.insert(result.components_.end(), other.components_.begin(),
                              other.components_.end());
    return result;
}

std::filesystem::path RelativePath::resolved(const std::filesystem::path& base) const {
    std::filesystem::path result = base;
    for (const auto& component : components_)
        result /= component;
    return result;
}

bool operator==(const RelativePath& a, const RelativePath& b) {
    if (a.components_.size() != b.components_.size()) return false;
    for (size_t i = 0; i < a.components_.size(); ++i) {
        if (!base::canonicallyEqual(a.components_[i], b.components_[i])) return false;
    }
    return true;
}

std::size_t RelativePath::hash() const {
    std::size_t h = std::hash<std::size_t>{}(components_.size());
    for (const auto& component : components_) {
        h ^= base::canonicalHash(component) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

}  // namespace velto::storage
