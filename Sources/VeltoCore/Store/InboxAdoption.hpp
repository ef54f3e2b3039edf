#pragma once

// The inbox conversations of a library: each works in a folder named by its UUID inside the
// "inbox" folder of the library's ".velto" folder, and keeps its own files in an internal inbox
// folder of the same UUID in the package.
//
// Still to grow: adopting a conversation into a Bubble, and settling adoptions an earlier run
// left unfinished.

#include <filesystem>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class InboxAdoption {
public:
    using Candidate = std::pair<base::Uuid, std::filesystem::path>;

    // The library's inbox folder: ".velto/inbox" in the library folder.
    static std::filesystem::path libraryInbox(const std::filesystem::path& root);

    // Every folder of the library's inbox folder named by a UUID (either case) for which an
    // internal inbox folder of that UUID exists, with that folder, in listing order. A missing
    // inbox folder gives none. The library's ".velto" and "inbox" must be plain folders
    // (EditorError::crossFormat naming the link otherwise); an internal inbox folder must pass
    // the package's path check, be a folder free of links and special files
    // (EditorError::crossFormat naming what is in the way) and be writable
    // (BubbleStoreError::io with EACCES). Listing failures are BubbleStoreError::io.
    static std::vector<Candidate> candidates(const std::filesystem::path& root,
                                             const BubbleStorage& storage,
                                             storage::FileSystem& files);
};

}  // namespace velto::core
