#pragma once

// Validated access to the internal folders of Bubbles in the internal data package, one
// Bubble at a time: reads, atomic writes that create their missing parent folders (and
// remove them again when the write fails), the origin record "origin.json", orphan stamps,
// the listing of internal folders, clones under a new UUID and the reconciliation of the
// internal folders with a library scan.
//
// Every path is validated afresh, against the disk, before it is used: an absolute path
// with no ".." component, at or below the package folder, with no symbolic link on the part
// that exists. The package folder is held open as a trusted root for as long as this value
// or a copy of it lives, and every access below it is made from that descriptor, beneath it
// and refusing every link, so a link an agent plants inside the package can neither pass
// the check nor redirect what follows it. Files are read without following a link and
// without blocking on anything but a regular file.
//
// No state is kept between calls, no lock and no gate entry is taken: callers serialise
// their own work. Concurrent writers of one file end with one complete version (the last
// rename wins); parent folders made or filled by another writer meanwhile are tolerated.
// Each write and each clone is reported to the integrity service.
//
// Failures are BubbleStoreError: `invalidPath` for a path that fails the validation or is of
// the wrong kind, `io` (the path worked on, with the cause) for any other failure of the file
// system or of encoding and decoding. A damaged origin record fails every operation that
// reads it until it is rewritten or removed; it is never moved aside or deleted here.

#include <cstdint>
#include <exception>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::core {

class BubbleStorage {
public:
    using Time = BubbleOrigin::Time;
    // Called with a Bubble and the failure of reconciling it; may throw to stop the pass.
    using FailureHandler = std::function<void(const base::Uuid&, std::exception_ptr)>;

    // Opens the package folder of `layout` (which must exist) through the file system of
    // `files`. BubbleStoreError::io (the package, the storage failure as its cause) when it
    // cannot be opened.
    static BubbleStorage open(StoreLayout layout, storage::AtomicFile files,
                              std::shared_ptr<const IntegrityAccepting> integrity);

    const StoreLayout& layout() const { return layout_; }
    const storage::AtomicFile& files() const { return files_; }
    const IntegrityAccepting& integrity() const { return *integrity_; }

    // `url` itself when it passes the validation.
    std::filesystem::path checked(const std::filesystem::path& url) const;
    // The whole regular file at `url`; nothing when nothing is there; invalidPath for
    // anything but a regular file.
    std::optional<std::string> read(const std::filesystem::path& url) const;
    // Replaces the file at `url` through a unique staging file (no device flush, a new file
    // 0600), creating missing parent folders, and reports it to the integrity service with
    // the bytes' SHA-256. A failure before the file is in place removes the parent folders
    // this write created, unless someone else has filled them meanwhile; a failure of the
    // integrity service is thrown with the new file in place.
    storage::WriteReceipt write(std::string_view bytes, const std::filesystem::path& url) const;

    // The Bubble's origin record; nothing when it has none.
    std::optional<BubbleOrigin> origin(const base::Uuid& uuid) const;
    // Keeps the origin record current: writes it (compact) and answers true unless it
    // already names the same folder (standardised and folded), the same name and the same
    // OBJ flag (`isOBJContainer`, or the stored flag when none is given) and has no orphan
    // stamp; `lastSeen` is then left as it was. A touch clears an orphan stamp.
    bool touch(const base::Uuid& uuid, const std::filesystem::path& folder, const std::string& name,
               Time now, std::optional<bool> isOBJContainer) const;
    // Stamps the record (pretty) with `now` as the time the internal folder was first found
    // without a Bubble; a record already stamped keeps its stamp; a missing record is made
    // with `now` as its `lastSeen` too.
    void markOrphan(const base::Uuid& uuid, Time now) const;

    // The Bubbles whose internal folders lie in `bubbles`, in ascending order of their
    // names; entries named like no UUID and UUID-named entries that are no folder are
    // skipped; empty when `bubbles` is missing. A UUID-named entry that fails the validation
    // (a symbolic link) fails the whole listing.
    std::vector<base::Uuid> uuids() const;
    // Copies the Bubble's internal folder under a new random UUID, through a temporary
    // folder ".<UPPER-CASE UUID>.tmp" in `bubbles` renamed exclusively into place, and
    // reports the new folder to the integrity service. The copy of the history Bubble loses
    // the meta keys that make it the history Bubble; any other meta is copied byte for byte.
    base::Uuid clone(const base::Uuid& uuid) const;
    // The same under the given new UUID.
    base::Uuid clone(const base::Uuid& uuid, const base::Uuid& fresh) const;
    // After a scan of `library` that found `found`: stamps as orphans the internal folders
    // whose record names a folder strictly inside that library and that the scan did not
    // find, all with one time. Records of other libraries, of the library root itself and
    // without a folder are left alone. The failure of one Bubble goes to `onFailure` and the
    // pass goes on; what `onFailure` throws stops it. A failure to list is thrown.
    void reconcile(const std::unordered_set<base::Uuid>& found, const storage::LibraryRoot& library,
                   const FailureHandler& onFailure) const;

private:
    // The store's own file access shares this validation and these descriptor-based steps.
    friend class StoreFiles;

    BubbleStorage(StoreLayout layout, storage::AtomicFile files,
                  std::shared_ptr<const IntegrityAccepting> integrity,
                  std::shared_ptr<const storage::TrustedRoot> package);

    // Far above any settings, record or text file an internal folder keeps.
    static constexpr std::size_t readLimit = std::size_t{64} << 20;
    // The folder that holds `url`, a folder given with a trailing "/" included.
    static std::filesystem::path folderOf(const std::filesystem::path& url);

    storage::FileSystem& fileSystem() const;
    // Runs `body`, turning its failures into BubbleStoreError for `url`.
    template <class Body>
    auto access(const std::filesystem::path& url, Body&& body) const -> decltype(body());
    // The status of the item at `url` itself; nothing when nothing is there.
    std::optional<storage::FileStatus> statIfPresent(const std::filesystem::path& url) const;
    // Makes sure `folder` exists, appending what it creates (ancestors first) to `created`.
    void createParents(const std::filesystem::path& folder,
                       std::vector<std::filesystem::path>& created) const;
    // Removes the folders a failed write created, newest first, then throws `failure` (or
    // the removal's own failure).
    [[noreturn]] void rollBack(const std::vector<std::filesystem::path>& created,
                               std::exception_ptr failure) const;
    std::optional<BubbleOrigin> decodeOrigin(const base::Uuid& uuid) const;

    StoreLayout layout_;
    storage::AtomicFile files_;
    std::shared_ptr<const IntegrityAccepting> integrity_;
    std::shared_ptr<const storage::TrustedRoot> package_;
};

}  // namespace velto::core
