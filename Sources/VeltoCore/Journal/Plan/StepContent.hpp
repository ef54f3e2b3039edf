#pragma once

// The body of a file in a change plan: its SHA-256 digest, and for a content that is
// written the body itself, inline, as a blob in the library's journal folder, or as the
// first `count` bytes of a file at a stored path. A digest alone states what a file is
// expected to hold.
//
// The value does not enforce that at most one body is present or that `blob` equals
// `sha256`: whoever loads or runs a content checks that.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/Plan/StoredPath.hpp"

namespace velto::core {

class PlanBuilder;
class PlanFiles;
class PlanJsonValue;

struct StepContent {
    struct File {
        StoredPath path;
        std::int64_t count = 0;

        friend bool operator==(const File&, const File&) = default;
    };

    std::string sha256;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> blob;
    std::optional<File> file;

    friend bool operator==(const StepContent&, const StepContent&) = default;

    // Files up to this size are carried inline; larger ones by reference.
    static constexpr std::int64_t kInlineLimit = 65536;

    // A digest-only content.
    static StepContent digest(std::string sha256) { return StepContent{std::move(sha256)}; }
    // An inline content of `bytes`, with their digest.
    static StepContent inlineBytes(std::vector<std::uint8_t> bytes);

    // The content of the regular file at `file`, read through `files`, to be found later at
    // `path`: inline for a file of at most 64 KiB, else a reference to its first n bytes
    // (n = its size when opened), hashed in 64 KiB reads without holding the file.
    // JournalError::conflict when the file is missing, not a regular file or shorter than
    // its size at opening; JournalError::io for other read failures.
    static StepContent make(const PlanFiles& files, const std::filesystem::path& file,
                            const StoredPath& path);
    // `make` of the regular file open as `fd`, `size` bytes long when opened, read from
    // where it stands; `file` names it in errors. `path` is asked only for a reference.
    static StepContent make(const PlanFiles& files, int fd, std::int64_t size,
                            const std::filesystem::path& file,
                            const std::function<StoredPath()>& path);

    // The body, checked against `sha256`, for a plan of `builder` (which resolves stored
    // paths, names the library's journal folder and reads the disk). A damaged inline or blob body,
    // or a content without exactly one body, is JournalError::invalidRecord; a referenced file that
    // is shorter or whose first `count` bytes changed is JournalError::conflict.
    std::vector<std::uint8_t> load(const PlanBuilder& builder) const;

    // Exactly 64 characters, each "0"-"9" or "a"-"f".
    static bool isDigest(std::string_view text);

    void encode(base::JsonWriter& writer) const;
    static StepContent decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::StepContent::File> {
    std::size_t operator()(const velto::core::StepContent::File& file) const;
};
template <>
struct std::hash<velto::core::StepContent> {
    std::size_t operator()(const velto::core::StepContent& content) const;
};
