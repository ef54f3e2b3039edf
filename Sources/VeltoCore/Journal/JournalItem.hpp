#pragma once

// An item on disk as the journal and the change plans examine it: reached through
// descriptors, never looked up by a path that was checked before.
//
// The journal runs outside any sandbox while agents write in the same folders, so a path
// checked and then used by name could meanwhile lead through a link planted in it. An item
// is therefore reached once: its folder is opened from the top refusing every symbolic link
// (beneath a trusted root's descriptor below one), the item is opened through that folder's
// descriptor without following a link at its own name, and its status is read from its own
// descriptor. The entries of a folder are reached through the folder's descriptor in turn,
// so a walk down a tree never resolves a path again: a folder swapped for a link while the
// walk runs is met as the link it now is, never followed.
//
// Opening never blocks and never reads what is not a regular file: a file is opened
// non-blocking, and its content is read only when its own status says it is a regular
// file, so a FIFO or device put in a file's place is refused, never waited on.
//
// Errors are the journal's: JournalError::unsafePath for a link on the folders above the
// item (or a ".." in its path), ::conflict for a folder holding two canonically equivalent
// spellings of the name asked for, ::io with the errno for any other failure to reach or
// read it. Nothing at the location is no error: `exists()` answers false.

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

class JournalItem {
public:
    // One entry of a folder: its name as spelled on disk, and the type the listing gave (a
    // DT_* value), which only chooses how the entry is first opened.
    struct Child {
        std::string name;
        unsigned char type = DT_UNKNOWN;
    };

    enum class Access {
        // The status only, read through the folder's descriptor; the item is not opened.
        status,
        // A folder opened for listing and for reaching its entries, a regular file for
        // reading. Where that is refused (no read permission), the item is still examined,
        // and the refusal is reported once its entries or content are asked for.
        content,
    };

    // The item at `url` (absolute), its name found as spelled on disk: a composed name finds
    // its decomposed entry and the reverse. `files` must outlive the item.
    static JournalItem at(const std::filesystem::path& url, storage::FileSystem& files,
                          Access access = Access::content);
    // `url` spelled as on disk: each existing component is its folder's entry equivalent to
    // it, the missing rest keeps the given spelling. JournalError::conflict when a folder holds
    // two equivalent spellings of a name, ::io when a folder on the way cannot be listed.
    static std::filesystem::path onDisk(const std::filesystem::path& url,
                                        storage::FileSystem& files);
    // The entry `child` of this folder, reached through the folder's descriptor; its location
    // is this item's followed by the entry's name.
    JournalItem child(const Child& child, Access access = Access::content) const;

    const std::filesystem::path& url() const { return url_; }
    bool exists() const { return status_.has_value(); }
    // The errno that told that nothing is there (ENOENT, or ENOTDIR for a location below
    // something that is no folder); 0 when something is.
    int missingError() const { return missingError_; }
    // Only when something is there: its status, links not followed.
    const storage::FileStatus& status() const { return *status_; }

    // The entries of this folder, hidden ones included, in ascending order of their
    // composed (NFC) names, which is the order of their Unicode scalar values. A name that
    // is not UTF-8 is JournalError::unsafePath for that entry; two canonically equivalent
    // names are JournalError::conflict for the second: nothing could tell them apart. A
    // folder that cannot be listed is JournalError::io.
    std::vector<Child> children() const;
    // The same for the folder open for reading as `folderFd`, named `folder`, with a failure
    // to list it given as its errno instead.
    static std::expected<std::vector<Child>, int> listFolder(storage::FileSystem& files,
                                                             int folderFd,
                                                             const std::filesystem::path& folder);

    // The SHA-256 of this regular file's content, streamed in 1 MiB reads through its own
    // descriptor. JournalError::io(EINVAL) for anything but a regular file, ::io with the
    // errno when it could not be opened or read.
    std::string digest() const;
    // Whether this is a regular file whose content is exactly `bytes`; reads at most one
    // byte more than `bytes` holds, whatever the file's size. Failures as `digest`.
    bool holdsExactly(std::string_view bytes) const;
    // The UUID in the ".velto-id" marker of this folder, read through its descriptor as the
    // Bubble store reads markers; its errors pass unchanged.
    std::optional<base::Uuid> marker() const;

private:
    JournalItem(storage::FileSystem& files, std::filesystem::path url)
        : files_(&files), url_(std::move(url)) {}

    // The entry `name` of the folder open as `folderFd`, with `type` the listing's hint.
    static JournalItem open(storage::FileSystem& files, int folderFd, const char* name,
                            std::filesystem::path url, unsigned char type, Access access);
    // Throws unless this is a regular file open for reading.
    void requireReadableFile() const;
    // `digest` of a large file: read here, hashed on a helper.
    std::string digestHashingBeside() const;

    storage::FileSystem* files_;
    std::filesystem::path url_;
    // The item itself: open for reading where `readable_`, path-only otherwise; none after
    // Access::status.
    storage::UniqueFd fd_;
    bool readable_ = false;
    // Why the item could not be opened for reading.
    int openError_ = 0;
    std::optional<storage::FileStatus> status_;
    int missingError_ = 0;
};

}  // namespace velto::core
