#pragma once

// The user's trash after the freedesktop.org Trash specification.
//
// Items on the volume of the home trash ($XDG_DATA_HOME/Trash) go there; items on other
// volumes go to the volume's own trash at its top folder (".Trash/<uid>" when ".Trash" is a
// real folder with the sticky bit, otherwise ".Trash-<uid>"). Each move writes an
// "info/<name>.trashinfo" (created exclusively, so two moves never share a name) and then
// renames the item into "files/<name>" without replacing anything, and syncs "files".
//
// Every call goes through the file system of the environment the recycler is given; the
// deletion date is its clock's, and the sync follows its sync policy.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <vector>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/Recycler.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::storage {

class SystemRecycler : public Recycler {
public:
    // The home trash of the user with this home folder: $XDG_DATA_HOME/Trash when that
    // variable holds an absolute path, else <home>/.local/share/Trash.
    SystemRecycler(StorageEnvironment environment, const std::filesystem::path& home);
    // The same for the current user's home.
    explicit SystemRecycler(StorageEnvironment environment);

    // Links on the path are refused (StorageError::symbolicLink); a failed move is
    // StorageError::io with the errno; nothing is moved then. When the item was moved but
    // the "files" folder could not be synced, StorageError::unconfirmed carries where the
    // item now lies and the errno.
    std::filesystem::path recycle(const std::filesystem::path& url) override;
    std::vector<std::filesystem::path> receiptRoots() const override { return receiptRoots_; }

    const std::filesystem::path& homeTrash() const { return receiptRoots_.front(); }

    // The trash of the volume whose top folder is `topdir`, for `uid`, made where missing
    // through `fs`. A ".Trash" that is a link, not a folder or not sticky is passed over for
    // ".Trash-<uid>".
    static std::filesystem::path volumeTrash(FileSystem& fs, const std::filesystem::path& topdir,
                                             uid_t uid);
    // The errno for a failure of a trash move: the errno a std::system_error or a
    // base::FileError carries (a file error without one by its code: no such file ENOENT,
    // no permission EACCES, out of space ENOSPC, read-only volume EROFS); EIO otherwise.
    static int errorCode(const std::exception& error);

private:
    StorageEnvironment environment_;
    std::vector<std::filesystem::path> receiptRoots_;
};

}  // namespace velto::storage
