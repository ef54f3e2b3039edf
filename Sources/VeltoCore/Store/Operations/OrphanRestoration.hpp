#pragma once

// Plans the re-linking of an orphan's internal folder to a new folder of one library: the
// folder made, its identity marker written, the origin record rewritten for the new place
// without its orphan stamp, and a path fix-up from the folder where the Bubble was last
// seen. Planning only reads the disk; the plan runs as one change of the library's journal.
// Still to grow: the rewrites of the Bubble's conversation records and logs for the new
// place, which come with the conversation log store.

#include <filesystem>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

struct OrphanRestoration {
    storage::LibraryRoot root;
    BubbleStorage storage;

    // The restore plan of `uuid` into `target`. Throws, in this order: the origin record's
    // read error or its decoder's; BubbleStoreError::notOrphan when there is no record, the
    // record has no orphan stamp, or the folder last seen still holds a marker naming
    // `uuid` (that marker's read error passes); EditorError::nameConflict when anything
    // stands at `target`; JournalError::unsafePath when `target` is not strictly inside the
    // library; the plan builder's refusals.
    ChangePlan plan(const base::Uuid& uuid, const std::filesystem::path& target) const;
};

}  // namespace velto::core
