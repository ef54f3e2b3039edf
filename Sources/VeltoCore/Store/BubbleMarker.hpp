#pragma once

// The identity marker ".velto-id" of a Bubble folder: a regular file holding the Bubble's
// UUID, written as the lower-case text and a line feed (37 bytes).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

struct BubbleMarker {
    static constexpr const char* fileName = ".velto-id";
    // The most a marker may hold. A marker is a UUID and some white space; a larger file
    // is damaged and is not read at all, so a stray or hostile file costs nothing.
    static constexpr std::size_t sizeLimit = 4096;

    // The text a marker holds for `uuid`: its lower-case UUID text and a line feed.
    static std::string text(const base::Uuid& uuid);

    // The UUID that marker text names: at most `sizeLimit` bytes of UTF-8 whose content
    // between white space (Unicode's, line ends included) is a UUID in either letter case.
    // Nothing for any other text.
    static std::optional<base::Uuid> parse(std::string_view bytes);

    // The UUID in the marker of `folder`, or nothing when the folder holds no marker (or
    // does not exist). The marker is opened without following a link at its own name and
    // without blocking (a FIFO is refused, never waited on), and read whole when it holds
    // at most `sizeLimit` bytes; white space and line ends around the UUID are ignored, in
    // either letter case.
    //
    // BubbleStoreError::invalidMarker when it is a link, a folder or anything but a regular
    // file, holds more than `sizeLimit` bytes, or its text is no UUID;
    // BubbleStoreError::io when it cannot be opened or
    // examined; base::FileError when its content cannot be read (code
    // readInapplicableStringEncoding when it is not UTF-8).
    static std::optional<base::Uuid> read(const std::filesystem::path& folder,
                                          storage::FileSystem& fileSystem);
    // The same for the folder open as `folderFd` (a path-only descriptor will do), which
    // `folder` names in errors: the marker is reached through the descriptor, so nothing
    // swapped into the folder's path since it was opened is read in its place.
    static std::optional<base::Uuid> read(int folderFd, const std::filesystem::path& folder,
                                          storage::FileSystem& fileSystem);

    // Gives `folder` the marker of `uuid` (creating the folder when missing), replacing a
    // valid marker of any UUID. The current marker is read first and every failure of that
    // read ends the write with it, so a damaged marker is never written over. The text is
    // written atomically through a uniquely named staging file and a rename, visible but
    // not synced, with the system's default permissions. A write failure is EditorError::io
    // of the marker (a no-permission or out-of-space file error where the errno says so);
    // an old marker then stays as it was.
    static void write(const std::filesystem::path& folder, const base::Uuid& uuid,
                      const storage::StorageEnvironment& environment);

private:
    // The marker opened as `path` relative to `dirFd`.
    static std::optional<base::Uuid> readAt(int dirFd, const char* path,
                                            const std::filesystem::path& folder,
                                            storage::FileSystem& fileSystem);
};

}  // namespace velto::core
