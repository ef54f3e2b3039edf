#pragma once

// Which paths a change record may touch, and the link test every path of the journal passes.
//
// A record may touch the library, the folder that holds its own journal folder, the extra
// folders it names (`accessRoots`), and the internal folders of the Bubbles it concerns.
// Paths are compared as text, standardised, with "/private/var/" and "/private/tmp/" folded
// to "/var/" and "/tmp/", and with canonically equivalent names (NFC and NFD) equal. A ".."
// is refused, never resolved as text.
//
// The checks only answer; the journal acts through descriptors reached beneath the library
// and the package, which stay open as trusted roots for as long as this value (or a copy)
// lives, so nothing swapped in after a check can redirect an action.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

struct JournalPaths {
    // `root` opened (LibraryRoot::open), so that it is a trusted root and its links are
    // resolved; `location` shared with the journal that owns it.
    JournalPaths(storage::LibraryRoot root, StoreFiles store,
                 std::vector<std::filesystem::path> trashRoots,
                 std::shared_ptr<JournalDirectory> location);

    storage::LibraryRoot root;
    StoreFiles store;
    // Trash folders whose "files" folder may receive trashed items.
    std::vector<std::filesystem::path> trashRoots;
    // Folders outside the library that one record may touch; empty in the journal's own
    // value.
    std::vector<std::filesystem::path> accessRoots;
    std::shared_ptr<JournalDirectory> location;

    // Returns when a record about the Bubbles `subjects` may touch `url`: it lies at or below
    // the library, the folder holding the journal folder or an access root, or in the
    // internal folder of a subject (named by its UUID in lower case), and no symbolic link
    // lies on it. JournalError::unsafePath for `url` otherwise; the link test's errors.
    void checked(const std::filesystem::path& url, const std::vector<base::Uuid>& subjects) const;
    // Returns when a trash step may move an item to `url`: directly in the "files" folder of
    // a trash root, or of this user's trash at the top of the volume that holds it.
    // JournalError::unsafePath for `url` otherwise.
    void checkTrashDestination(const std::filesystem::path& url) const;

    // The text under which the journal compares paths: standardised, with "/private/var/"
    // and "/private/tmp/" folded to "/var/" and "/tmp/". Equal texts under canonical
    // equivalence (storage::CanonicalPath's rule) are one place.
    static std::string canonical(const std::filesystem::path& url);

    // Returns when no existing component of `url` is a symbolic link (a missing rest is not
    // examined). Shows `url` to the running task's reading hook first; what the hook throws
    // passes on. JournalError::unsafePath for `url` when a link or ".." lies on it,
    // JournalError::io for `url` when the path cannot be examined.
    static void noLinks(storage::FileSystem& fs, const std::filesystem::path& url);
};

}  // namespace velto::core
