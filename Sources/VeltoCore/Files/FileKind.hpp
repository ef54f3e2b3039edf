#pragma once

// The kind of a file in the file area: by extension, by folder-ness and, for HTML files,
// by a look at the first bytes for the interactive-page markers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class FileKind {
public:
    enum Value : std::uint8_t {
        folder,
        markdown,
        html,
        interactiveHTML,
        pdf,
        image,
        video,
        audio,
        office,
        text,
        code,
        archive,
        other,
    };
    static constexpr std::size_t caseCount = 13;

    // Only this many leading bytes of an HTML file are searched for the markers.
    static constexpr std::size_t markerWindow = 2048;

    constexpr FileKind(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)

    // The kind of any path, looked at through `fs`; never fails. A symbolic link at the end
    // of the path is not followed (it gets the kind of its extension); an item that cannot
    // be inspected gets `folder` when the path ends with "/", else the kind of its extension.
    FileKind(storage::FileSystem& fs, const std::filesystem::path& url);

    // The kind of an item whose folder-ness the caller knows. Only HTML files are opened,
    // through `fs`, and at most `markerWindow` bytes are read; throws base::FileError when
    // one cannot be opened, examined, read or closed (a symbolic link at the end of the path
    // counts as unopenable). A non-regular item with an HTML extension (a FIFO, a device)
    // is `html` and is never read.
    static FileKind read(storage::FileSystem& fs, const std::filesystem::path& url,
                         bool isDirectory);
    // The same for the entry `name` of an open folder descriptor, so a caller walking a
    // folder by descriptor never re-resolves its path.
    static FileKind read(storage::FileSystem& fs, int directoryFd,
                         const std::filesystem::path& name, bool isDirectory);

    // The kind by the path's extension alone (lower-cased; none gives `other`).
    static FileKind extensionKind(const std::filesystem::path& url);
    static FileKind extensionKind(std::string_view extension);

    // The text after the last "." of the last component; empty for "name", ".hidden" and
    // "name." alike. Trailing "/" are ignored.
    static std::string_view pathExtension(std::string_view path);

    // Whether `bytes` (the start of an HTML file) holds an interactive-page marker.
    static bool hasInteractiveMarker(std::string_view bytes);

    static std::optional<FileKind> fromRawValue(std::string_view rawValue);
    std::string_view rawValue() const;

    bool isInteractiveHTML() const { return value_ == interactiveHTML; }

    constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)
    constexpr Value value() const { return value_; }

private:
    Value value_;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::FileKind> {
    std::size_t operator()(velto::core::FileKind kind) const noexcept {
        return std::hash<int>()(static_cast<int>(kind.value()));
    }
};
