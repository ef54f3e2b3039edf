#pragma once

// Guards that keep the application's own writes where they belong.
//
// `requireNoSymlinks` refuses a path on which a symbolic link lies, so that a link planted
// in a library, the support folder or a journal folder cannot redirect a write, rename,
// removal, lock or database. A check alone cannot close the window between checking and
// acting; the storage operations therefore act through descriptors reached with the same
// link-refusing resolution (see DirectoryHandle.hpp). The check remains for callers
// that only need the answer.
//
// Trusted roots: the folders the application opens as its own (an open library, the
// support folder, the settings folder, a trash) may be reached through links the user
// made above them ("/home" a link to "/var/home", a library folder opened through a link).
// Such a root is resolved once, by the kernel, when it is opened, and kept as a
// descriptor; paths at or below it (under the spelling it was opened with or the folder
// it led to) are then resolved from that descriptor, beneath it, with no link allowed.
// A root stays registered while a handle to it lives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {

// One registered trusted root. Destroying the last handle unregisters it and closes its
// descriptor through the file system that opened it, which the root keeps alive until then.
class TrustedRoot {
    struct Key {
        explicit Key() = default;
    };

public:
    TrustedRoot(Key, std::shared_ptr<FileSystem> fileSystem, int fd, std::string spelled,
                std::string real)
        : fileSystem_(std::move(fileSystem)),
          fd_(*fileSystem_, fd),
          spelled_(std::move(spelled)),
          real_(std::move(real)) {}
    ~TrustedRoot();
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    // A path-only descriptor of the folder.
    int fd() const { return fd_.get(); }
    // The path as the opener wrote it (standardised, unfolded).
    const std::string& spelled() const { return spelled_; }
    // Where the kernel found the folder when it was opened.
    const std::string& real() const { return real_; }

private:
    friend class PathGuard;

    std::shared_ptr<FileSystem> fileSystem_;
    UniqueFd fd_;
    std::string spelled_;
    std::string real_;
};

class PathGuard {
public:
    // Fails with StorageError::symbolicLink (carrying `url`) when a symbolic link lies on
    // the path, StorageError::invalidRelativePath (carrying `url`) when the path has a ".."
    // component, or StorageError::io (carrying `url`) when the nearest existing item cannot
    // be reached. Parts that do not exist yet are not examined.
    static void requireNoSymlinks(FileSystem& fs, const std::filesystem::path& url);

    // Accepts the location a trashed item was moved to when it lies directly inside the
    // `files` folder of a known trash: one of `receiptRoots` (trash folders such as
    // "~/.local/share/Trash"), or the trash of this user at the top of the volume that
    // holds the item (".Trash/<uid>/files" or ".Trash-<uid>/files" directly in the folder
    // the volume is mounted on, reached without links). Otherwise fails with
    // StorageError::invalidTrashReceipt carrying `location`.
    static void validateTrashReceipt(const std::filesystem::path& location,
                                     const std::vector<std::filesystem::path>& receiptRoots,
                                     uint32_t uid, FileSystem& fs);

    // Opens the folder `root` as a trusted root: the kernel follows every link on the way,
    // the root's own name included, once, now; it also resolves a ".." there, and the root
    // is then known only by where the kernel found it. The root is registered while the
    // returned handle (or a copy of it) lives. Fails with StorageError::io (carrying
    // `root`) when the folder cannot be opened.
    static std::shared_ptr<const TrustedRoot> openRoot(std::shared_ptr<FileSystem> fs,
                                                       const std::filesystem::path& root);

    struct TrustedBase {
        std::shared_ptr<const TrustedRoot> root;
        std::string relative;  // the rest of the path below it ("" for the root itself)
    };
    // The same for the nearest existing folder at or above `folder` ("/" at worst), with
    // the missing rest of `folder` below it, to be created beneath the root. A ".." in
    // that rest fails with StorageError::invalidRelativePath.
    static TrustedBase openNearestRoot(std::shared_ptr<FileSystem> fs,
                                       const std::filesystem::path& folder);

    // Registers `root` for the rest of the process (or until `forgetRoot`), for folders
    // that live as long as the process, such as the support folder; `fs` is kept as long.
    // Registering a spelling that is registered already keeps the first registration, unless
    // its folder was removed since (then it is dropped, and the folder there now, if any,
    // registered). Fails as `openRoot`.
    static void trustRoot(std::shared_ptr<FileSystem> fs, const std::filesystem::path& root);
    // Drops the registrations `trustRoot` made for `root` (by either spelling). The
    // descriptor is closed unless a handle from `openRoot` still holds it.
    static void forgetRoot(const std::filesystem::path& root);

    // The innermost registered root that `standardizedPath` lies at or below, under either
    // of its spellings.
    static std::optional<TrustedBase> trustedBase(std::string_view standardizedPath);
    // `standardizedPath` with the spelling of its innermost trusted root replaced by the
    // folder that root was found at; unchanged outside every root.
    static std::string realSpelling(std::string_view standardizedPath);

private:
    // Registers the folder open as `fd` under `spelled` (standardised, unfolded, no "..")
    // and where the kernel found it; only under the latter without a spelling.
    static std::shared_ptr<const TrustedRoot> registerRoot(std::shared_ptr<FileSystem> fs,
                                                           UniqueFd fd,
                                                           std::optional<std::string> spelled,
                                                           const std::filesystem::path& asked);
};

}  // namespace velto::storage
