#pragma once

// Where the internal data package keeps its per-Bubble folders.
//
// `internalRoot` holds one folder per Bubble, named by the Bubble's identity UUID in lower
// case; the conversation log store keeps a Bubble's conversation records in that folder's
// "history" sub-folder. The layout is a plain value: whoever owns the store hands it to the
// code that needs it, so nothing here depends on a process-wide store being installed.

#include <filesystem>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct StoreLayout {
    std::filesystem::path internalRoot;

    // The Bubble's own folder: `internalRoot` joined with the lower-case UUID.
    std::filesystem::path bubbleFolder(const base::Uuid& uuid) const {
        return internalRoot / uuid.lowercaseString();
    }
    // The folder of the Bubble's conversation records.
    std::filesystem::path history(const base::Uuid& uuid) const {
        return bubbleFolder(uuid) / "history";
    }

    bool operator==(const StoreLayout&) const = default;
};

}  // namespace velto::core
