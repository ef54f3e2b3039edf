#pragma once

// One file or folder of the file area, as a listing reports it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Files/FileKind.hpp"

namespace velto::base {
class JsonNode;
}

namespace velto::core {

class FileEntry {
public:
    // Content modification dates keep the file system's full resolution, so that any
    // change of the date makes a different entry.
    using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

    FileEntry(std::string id, std::string name, std::filesystem::path url, bool isDirectory,
              bool isBubble, std::optional<Date> modifiedAt, std::optional<std::int64_t> size,
              FileKind kind, std::optional<std::vector<FileEntry>> children,
              std::optional<std::int64_t> childCount);

    // The path relative to the listed folder, "/"-joined; unique within one listing.
    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& url() const { return url_; }
    bool isDirectory() const { return isDirectory_; }
    bool isBubble() const { return isBubble_; }
    const std::optional<Date>& modifiedAt() const { return modifiedAt_; }
    const std::optional<std::int64_t>& size() const { return size_; }
    FileKind kind() const { return kind_; }
    // Present only when the listing went below this folder.
    const std::optional<std::vector<FileEntry>>& children() const { return children_; }
    const std::optional<std::int64_t>& childCount() const { return childCount_; }

    // A keyed record with the field names as keys; absent optionals are left out. The url is
    // its path text, `modifiedAt` exact seconds (to the nanosecond) since
    // 2001-01-01 00:00:00 UTC, `kind` its raw name.
    base::JsonNode encode() const;
    // The inverse; absent or null optionals read as absent. Throws base::JsonError for a
    // missing required key, a value of the wrong type or an unknown kind.
    static FileEntry decode(const base::JsonNode& json);

    // All ten fields, children element by element.
    bool operator==(const FileEntry& other) const;

private:
    std::string id_;
    std::string name_;
    std::filesystem::path url_;
    bool isDirectory_;
    bool isBubble_;
    std::optional<Date> modifiedAt_;
    std::optional<std::int64_t> size_;
    FileKind kind_;
    std::optional<std::vector<FileEntry>> children_;
    std::optional<std::int64_t> childCount_;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::FileEntry> {
    std::size_t operator()(const velto::core::FileEntry& entry) const noexcept;
};
