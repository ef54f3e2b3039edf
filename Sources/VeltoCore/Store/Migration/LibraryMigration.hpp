#pragma once

// One Bubble folder of the older layout, planned into the current one: its hidden data
// folder ".bubble" becomes the Bubble's internal folder in the package, its visible boards
// folder "白板" moves into the internal boards folder, an origin record is written and the
// folder gets its identity marker. Planning only reads the disk; the plan runs on a library's
// record journal, which checks what planning saw before it changes anything.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

struct LibraryMigration {
    static constexpr std::string_view legacyDataName = ".bubble";
    static constexpr std::string_view legacyBoardsName = "白板";

    LibraryMigration(std::filesystem::path folder, BubbleStorage storage,
                     std::optional<std::filesystem::path> originFolder = std::nullopt,
                     bool forceCopy = false)
        : folder(std::move(folder)),
          storage(std::move(storage)),
          originFolder(std::move(originFolder)),
          forceCopy(forceCopy) {}

    // The Bubble folder inside the library.
    std::filesystem::path folder;
    BubbleStorage storage;
    // Recorded as the Bubble's origin in place of `folder`.
    std::optional<std::filesystem::path> originFolder;
    // Copy and remove even where a rename would do.
    bool forceCopy = false;

    struct Planned {
        base::Uuid uuid;
        // None when the folder already carries a marker; `uuid` is then the marker's.
        std::optional<ChangePlan> plan;
    };

    // The plan for the library `root`, under a new random Bubble UUID. Throws, in this order:
    // the marker reader's errors; JournalError::conflict when the folder's name has a second
    // spelling in Unicode's other normalisation beside it; the internal folder's validation;
    // the editor's no-permission error when the folder cannot be written;
    // JournalError::unsafePath for ".bubble" or "白板" reached through a symbolic link,
    // BubbleStoreError::invalidPath when either is not a folder; EditorError::nameConflict
    // for boards both inside ".bubble" and beside it, and for an "origin.json" inside
    // ".bubble" (the record written for the Bubble would replace it); the plan builder's.
    Planned plan(const storage::LibraryRoot& root) const;
};

}  // namespace velto::core
