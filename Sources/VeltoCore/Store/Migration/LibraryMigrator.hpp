#pragma once

// Gives one folder of the older layout its Bubble identity through a store's writer, the
// way a scan of the library would: the folder is handed to the writer's scan repairs as a
// migration finding, and they plan and run its migration on the library's journal.

#include <filesystem>
#include <memory>
#include <utility>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Library/Session/LibraryWriteProviding.hpp"

namespace velto::core {

class LibraryMigrator {
public:
    explicit LibraryMigrator(std::shared_ptr<LibraryWriteProviding> store)
        : store_(std::move(store)) {}

    const std::shared_ptr<LibraryWriteProviding>& store() const { return store_; }

    // Inside a "migrate" entry of the store's gate, with the writer of the folder's parent:
    // answers the UUID the folder carries afterwards (its own when it was current already).
    // BubbleStoreError::unresolvedIdentity when the repairs answer anything but a
    // migration; every other failure is thrown as it comes.
    base::Uuid migrate(const std::filesystem::path& folder);

private:
    std::shared_ptr<LibraryWriteProviding> store_;
};

}  // namespace velto::core
