#pragma once

// Guards that keep the application's own writes where they belong.
//
// `requireNoSymlinks` refuses a path on which a symbolic link lies, so that a link planted
// in a library, the support folder or a journal folder cannot redirect a write, rename,
// removal, lock or database. A check alone cannot close the window between checking and
// acting; the storage operations therefore act through descriptors reached with the same
// link-refusing resolution (see Files/DirectoryHandle.hpp). The check remains for callers
// that only need the answer.
//
// Trusted roots: links *above* a trusted root (the support folder, an open library) are
// allowed; the root is resolved once with realpath, and paths below it are resolved beneath
// it with no link allowed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::storage {

class PathGuard {
public:
    // Fails with StorageError::symbolicLink (carrying `url`) when a symbolic link lies on
    // the path, or StorageError::io (carrying `url`) when the nearest existing item cannot be
    // reached. Parts that do not exist yet are not examined.
    static void requireNoSymlinks(const std::filesystem::path& url);

    // Accepts the location a trashed item was moved to when it lies directly inside the
    // `files` folder of a known trash: one of `receiptRoots` (trash folders such as
    // "~/.local/share/Trash"), or a per-volume trash of this user (".Trash/<uid>/files" or
    // ".Trash-<uid>/files" at the top of a volume). Otherwise fails with
    // StorageError::invalidTrashReceipt carrying `location`.
    static void validateTrashReceipt(const std::filesystem::path& location,
                                     const std::vector<std::filesystem::path>& receiptRoots,
                                     uint32_t uid);

    // Registers a trusted root. It is resolved with realpath now; links above it are
    // followed from then on, links at or below it never. Throws StorageError::io when the
    // folder cannot be resolved. Registering the same folder again is harmless.
    static void trustRoot(const std::filesystem::path& root);
    // Forgets a root registered with `trustRoot` (by either spelling).
    static void forgetRoot(const std::filesystem::path& root);

    struct TrustedBase {
        std::string realRoot;  // the resolved root folder, free of links when registered
        std::string relative;  // the rest of the path below it ("" for the root itself)
    };
    // The trusted root that `standardizedPath` lies at or below (the innermost one).
    static std::optional<TrustedBase> trustedBase(const std::string& standardizedPath);
};

}  // namespace velto::storage
