#pragma once

// A Bubble's standing instructions and its local script, read from the locations the folder
// scanner recorded (`Bubble::skillURL`, `Bubble::runScriptURL`); the reader searches for no
// file itself.
//
// A local script is the run-script file when there is one with more than white space in it,
// else the body of the first fenced block of the instructions that is opened with backticks
// and whose info string's first word is "run".
//
// Both files live where an agent can write, so neither is read through a symbolic link on
// its path, a FIFO or device in a file's place never blocks the reader, and neither is read
// past `sizeLimit` bytes. Text is UTF-8 only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Library/Skill/LocalScript.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

struct SkillReader {
    // The largest instruction or run-script file read; a longer one is unreadable.
    static constexpr std::size_t sizeLimit = 8 * 1024 * 1024;

    // The Bubble's instruction text; nothing when it has no recorded instruction file.
    // Throws LibraryError::unreadable (the file's location) when the file cannot be read as
    // UTF-8 text: gone since the scan, a link, no regular file, too long, not UTF-8.
    // The read runs on a detached task of its own, awaited, carrying over only the caller's
    // gate lease and exclusive access, so a caller on the main thread never waits on the
    // disk itself.
    static std::optional<std::string> read(storage::FileSystem& files, const Bubble& bubble);

    // The Bubble's local script, or nothing. A failed read of the run-script file fails the
    // whole call: the instructions are consulted only when there is no usable run-script
    // file. Reads as `read` does.
    static std::optional<LocalScript> localScript(storage::FileSystem& files, const Bubble& bubble);

    // The run-script file at `url`, unless there is none: no location, a missing file or
    // folder, a folder or file that is a symbolic link or of another type, or a file that
    // holds only white space. The text is returned as read, untrimmed. Throws
    // LibraryError::unreadable (the folder's or the file's location) when either cannot be
    // examined or the file cannot be read as UTF-8 text.
    static std::optional<LocalScript> runFile(storage::FileSystem& files,
                                              const std::optional<std::filesystem::path>& url);

    // The body of the first closed run block of the Markdown `text`, byte for byte, its
    // last line break included; nothing when there is none.
    static std::optional<std::string> firstRunBlock(std::string_view text);
};

}  // namespace velto::core
