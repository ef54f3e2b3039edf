#pragma once

// The manifest of one agent run: the state of the run's folders before it started.
// Still to come: the manifest's own fields and file, the recorder that takes it and the
// examination of an item into an entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

struct AIRunSnapshot {
    // One item as the run's snapshot saw it, examined without following a final link.
    struct Entry {
        // Coded as text, in this order: "directory", "file", "symbolicLink", "other".
        enum class Kind { directory, file, symbolicLink, other };

        std::filesystem::path path;
        Kind kind = Kind::other;
        std::int64_t size = 0;
        // Seconds since 1970 with the nanoseconds as fraction.
        double modified = 0;
        std::string identity;
        // The SHA-256 of a regular file's contents, or of a link's target text.
        std::optional<std::string> hash;
        // The permission bits (mode & 0777).
        std::uint16_t permissions = 0;
        std::optional<std::string> clone;
        std::optional<double> changed;

        friend bool operator==(const Entry&, const Entry&) = default;

        static std::string_view kindText(Kind kind);
        // Nothing for any other text.
        static std::optional<Kind> kindNamed(std::string_view text);
    };
};

}  // namespace velto::core
