#pragma once

// Copies a file or folder to a place the user chose, through a temporary sibling of the
// destination, under a lease of the library gate.
//
// The copy is made as ".velto-copy-<UUID>-<name>" beside the destination and only then put
// in place, by an exchange with an existing destination or an exclusive rename, so the
// destination is never seen half-copied. Inside folders, symbolic links are copied as
// links and never followed; the source itself is copied as the item it resolves to. The
// destination is the name as given: a link there is replaced itself, never what it points
// to, and the folder holding it is reached without links (beneath a trusted root).

#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class FileCopy {
public:
    // No user text of its own: callers word their notices from the case and the location.
    class CopyError : public base::Error {
    public:
        enum class Kind {
            missing,   // nothing exists at the source (url: the source)
            sameFile,  // source and destination are one item (url: the destination)
            // The destination lies inside the source folder (the copy would copy itself) or
            // holds the source (replacing it would delete the source) (url: the destination).
            overlapping,
            failed,  // copying or putting the copy in place failed (url: the destination)
        };

        static CopyError missing(std::filesystem::path source);
        static CopyError sameFile(std::filesystem::path destination);
        static CopyError overlapping(std::filesystem::path destination);
        static CopyError failed(std::filesystem::path destination, std::string underlying);

        Kind kind() const { return kind_; }
        const std::filesystem::path& url() const { return url_; }
        // The user-facing description of what made `failed` fail; empty otherwise.
        const std::string& underlying() const { return underlying_; }

        friend bool operator==(const CopyError& a, const CopyError& b) {
            return a.kind_ == b.kind_ && a.url_ == b.url_ && a.underlying_ == b.underlying_;
        }

    private:
        CopyError(Kind kind, std::filesystem::path url, std::string underlying);

        Kind kind_;
        std::filesystem::path url_;
        std::string underlying_;
    };

    // Holds the gate as "复制文件" (its refusals pass through unchanged), copies on a task of
    // its own that counts as part of the caller's access, and ends the hold afterwards.
    // Blocks until the copy is done. Fails with CopyError or the gate's error. Every system
    // call goes through `fs`.
    static void copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                     LibraryGate& gate, storage::FileSystem& fs);

    // Copies the folder `source` with everything in it to `destination`, which must not
    // exist, under no gate. Both are reached without following any link (beneath a trusted
    // root); links inside are copied as links. Modes and times are copied. On failure what
    // was made so far stays for the caller to remove. Fails with base::FileError.
    static void copyFolder(const std::filesystem::path& source,
                           const std::filesystem::path& destination, storage::FileSystem& fs);
    // Removes the item at `url` and everything below it without following links; nothing
    // there is no failure. Fails with base::FileError when something could not be removed.
    static void removeItem(const std::filesystem::path& url, storage::FileSystem& fs);
};

}  // namespace velto::core
