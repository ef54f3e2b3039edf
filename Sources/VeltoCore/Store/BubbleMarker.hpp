#pragma once

// The identity marker ".velto-id" of a Bubble folder: a regular file holding the Bubble's
// UUID.

#include <filesystem>
#include <optional>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct BubbleMarker {
    static constexpr const char* fileName = ".velto-id";

    // The UUID in the marker of `folder`, or nothing when the folder holds no marker.
    // The marker is opened without following links and without blocking; white space
    // and line ends around the UUID are ignored. BubbleStoreError::invalidMarker when it
    // is not a regular file or holds no UUID; BubbleStoreError::io for other failures.
    static std::optional<base::Uuid> read(const std::filesystem::path& folder);
};

}  // namespace velto::core
