#pragma once

// The note left where the test edition's folder was once it has moved. Opened again, the
// test edition finds a file in place of its folder and stops without touching the library;
// the text tells a person where the data went and that the file may go once the old
// edition is no longer used.

#include <filesystem>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class IdentityTombstone {
public:
    IdentityTombstone() = delete;

    // The test edition's display name.
    static constexpr std::string_view legacyName = "Velto Test";

    // The note's two lines, naming `movedTo` without a trailing "/".
    static std::string text(const std::filesystem::path& movedTo);

    // Creates the read-only (0444) note at `at`, complete and synced, or leaves whatever is
    // there already: an existing item counts as the note. Fails with JournalError::unsafePath
    // for a symbolic link on the path, JournalError::io (with the errno) when the note
    // cannot be made, and the core error of a failed folder sync.
    static void leave(const std::filesystem::path& at, const std::filesystem::path& movedTo,
                      const storage::StorageEnvironment& storageEnvironment);
};

}  // namespace velto::core
