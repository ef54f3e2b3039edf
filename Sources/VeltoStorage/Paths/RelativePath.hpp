#pragma once

// A validated path below some base folder.
//
// Whatever is appended to a base folder through a `RelativePath` stays inside that folder:
// no component is empty, "." or "..", and none contains "/" or NUL. Components must also be
// valid UTF-8, so a name that is not text is refused here instead of being mangled later.
// Components compare under Unicode canonical equivalence and hash consistently with it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::storage {

class RelativePath {
public:
    // The empty path: the base folder itself.
    RelativePath() = default;
    // Validates the components; throws StorageError::invalidRelativePath with all of them
    // joined by "/" when one breaks the rules.
    explicit RelativePath(std::vector<std::string> components);
    // Splits at every "/" (keeping empty pieces, so "/a", "a/" and "a//b" are refused).
    // The empty text is `root()`. Throws StorageError::invalidRelativePath with the text.
    explicit RelativePath(std::string_view text);

    static const RelativePath& root();

    const std::vector<std::string>& components() const { return components_; }
    bool isRoot() const { return components_.empty(); }
    // The components joined with "/"; empty for root. Also the JSON form (a JSON string).
    std::string string() const;
    std::string description() const { return string(); }

    RelativePath appending(const RelativePath& other) const;
    // `base` with each component appended; `root()` resolves to `base` itself.
    std::filesystem::path resolved(const std::filesystem::path& base) const;

    // The JSON form is a JSON string holding `string()`; decoding validates like the text
    // initialiser (and throws the same error).
    static RelativePath decode(std::string_view jsonStringValue) {
        return RelativePath(jsonStringValue);
    }

    friend bool operator==(const RelativePath& a, const RelativePath& b);
    std::size_t hash() const;

    // Whether one component would be accepted.
    static bool isValidComponent(std::string_view component);

private:
    std::vector<std::string> components_;
};

}  // namespace velto::storage

template <>
struct std::hash<velto::storage::RelativePath> {
    std::size_t operator()(const velto::storage::RelativePath& path) const { return path.hash(); }
};
