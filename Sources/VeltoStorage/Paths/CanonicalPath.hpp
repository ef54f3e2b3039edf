#pragma once

// The folded, standardised text of a path, without resolving symbolic links: the one
// spelling under which paths are compared and stored.

#include <cstddef>
#include <filesystem>
#include <string>

namespace velto::storage {

class CanonicalPath {
public:
    explicit CanonicalPath(const std::filesystem::path& url);

    const std::string& string() const { return string_; }
    const std::string& description() const { return string_; }

    // Unicode canonical equivalence of the texts.
    friend bool operator==(const CanonicalPath& a, const CanonicalPath& b);
    std::size_t hash() const;

private:
    std::string string_;
};

}  // namespace velto::storage

template <>
struct std::hash<velto::storage::CanonicalPath> {
    std::size_t operator()(const velto::storage::CanonicalPath& path) const { return path.hash(); }
};
