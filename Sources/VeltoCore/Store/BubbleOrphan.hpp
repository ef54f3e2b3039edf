#pragma once

// An orphan: the internal folder of a Bubble whose library folder has gone, as its origin
// record tells it (a record with an orphan stamp). The internal data stays until the orphan
// is re-linked to a folder or purged.

#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"

namespace velto::core {

struct BubbleOrphan {
    using Time = BubbleOrigin::Time;

    // The Bubble, and the name of its internal folder.
    base::Uuid uuid;
    // Since when its folder has been missing: the record's orphan stamp.
    Time since{};
    // The whole record as read.
    BubbleOrigin origin;

    const std::optional<std::string>& name() const { return origin.name; }
    // Where the Bubble's folder was last seen.
    const std::optional<std::filesystem::path>& lastSeenFolder() const { return origin.folderURL; }

    friend bool operator==(const BubbleOrphan&, const BubbleOrphan&) = default;
};

}  // namespace velto::core
