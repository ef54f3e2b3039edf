#pragma once

// The staged write of the store's own files: the new content goes into ".write-<UPPER-CASE
// UUID>" beside the target (created exclusively) and is renamed over the target in one
// step, so every reader sees the old content or all of the new. Nothing is synced: the new
// content is visible at once, and a power failure may lose it, never tear it. A new file
// gets 0600; an existing one keeps its permission bits; one without any write bit is not
// replaced. The target's folder is reached once, without links and beneath a trusted root
// where one holds it, and every step acts through its descriptor.

#include <filesystem>
#include <string_view>

#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

struct StoreAtomicFile {
    // Replaces the file `to`, whose folder must exist. Fails with
    // BubbleStoreError::invalidPath (`to`) when something other than a regular file is
    // there or a link lies on the way; EditorError::io (`to`, a no-permission file error)
    // for a target without write permission; BubbleStoreError::io (the target or the
    // staging file, the storage failure as its cause) for any other failure. A failure
    // leaves the old content and no staging file behind, unless removing the staging file
    // failed too, which is what is then reported.
    static void write(std::string_view bytes, const std::filesystem::path& to,
                      const storage::StorageEnvironment& environment);
    // BubbleStoreError::io for `url` with a storage failure carrying `posixError` (EIO when
    // it is 0).
    static BubbleStoreError failure(const std::filesystem::path& url, int posixError);
};

}  // namespace velto::core
