#pragma once

// The record of one move of the whole library folder: the old and new library folder, the
// library's old and new storage folder in the internal data package, and the files the move
// rewrites. It is carried inside the move's change record (compact, like the rest of that
// record) and stored alone in its locator file before the change runs, so that a move cut
// short can be found and settled at the next start.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class PlanJsonValue;

struct LibraryMove {
    // The folder of the internal data package that holds the locator files.
    static constexpr std::string_view kLocatorFolderName = "library-moves";

    base::Uuid id;
    std::filesystem::path from;
    std::filesystem::path to;
    std::filesystem::path oldStorage;
    std::filesystem::path newStorage;
    std::filesystem::path settings;
    std::optional<std::filesystem::path> state;
    std::filesystem::path locator;

    friend bool operator==(const LibraryMove&, const LibraryMove&) = default;

    // Folders are written as folder URLs (ending with "/"), files as file URLs; "state"
    // only when present.
    void encode(base::JsonWriter& writer) const;
    // Every key but "state" is required; a URL that does not parse fails the read.
    static LibraryMove decode(const PlanJsonValue& value);

    // The name of the locator file of the move `id`: the UUID in upper case and ".json".
    static std::string locatorFileName(const base::Uuid& id);
    // The locator file's text: pretty-printed, keys sorted, "/" escaped, one line feed at
    // the end.
    std::string locatorText() const;
    // A locator file's text read back; DecodingError when it is not such a record.
    static LibraryMove fromLocatorText(std::string_view text);
};

// What the record journal hands back for a move that was carried out or got under way.
class LibraryMoveExecution {
public:
    LibraryMoveExecution(LibraryMove move, std::exception_ptr failure)
        : move_(std::move(move)), failure_(std::move(failure)) {}

    const LibraryMove& move() const { return move_; }
    // Null when the change completed; otherwise the error that stopped it after the locator
    // file had been written.
    const std::exception_ptr& failure() const { return failure_; }

private:
    LibraryMove move_;
    std::exception_ptr failure_;
};

}  // namespace velto::core
