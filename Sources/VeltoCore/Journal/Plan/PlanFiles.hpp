#pragma once

// Disk probes shared by the plan builder and the journals.
//
// Every probe goes through the one FileSystem it is given, refuses symbolic links on the
// way and reports failures as journal errors, so every caller describes disk trouble in the
// same terms. Locations are names compared as Unicode text: each probe first finds the
// location's spelling on disk (storage::NameResolver), so a composed name finds its
// decomposed entry and the reverse; a folder holding two equivalent spellings of a name
// that is missing under its exact bytes is JournalError::conflict for the second one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

class PlanFiles {
public:
    // The most a read of a file's body holds at once.
    static constexpr std::size_t kReadSize = 65536;

    explicit PlanFiles(std::shared_ptr<storage::FileSystem> fileSystem);

    storage::FileSystem& fileSystem() const { return *fileSystem_; }

    // The location may be touched: an absolute path without a ".." component and without
    // a symbolic link along its existing part. JournalError::unsafePath otherwise.
    void checked(const std::filesystem::path& url) const;
    // The part of `checked` that needs no disk: an absolute UTF-8 path without NUL and
    // without a ".." component.
    static void checkedText(const std::filesystem::path& url);

    // The spelling on disk of `url` (see storage::NameResolver). JournalError::conflict for
    // a folder holding two equivalent spellings of a missing name, JournalError::io for a
    // folder that cannot be listed.
    std::filesystem::path onDisk(const std::filesystem::path& url) const;

    // What stands at a checked location (links not followed), or nothing when nothing
    // does or a component on the way is not a folder. The item is reached through a
    // descriptor opened without following links and examined through it, so nothing
    // swapped in after the check is examined in its place.
    std::optional<storage::FileStatus> info(const std::filesystem::path& url) const;
    // `info` of the entry `name` of the folder open as `folderFd` (a descriptor opened with
    // links refused), `url` naming it in errors: the entry itself is examined, never what a
    // link there points to.
    std::optional<storage::FileStatus> infoIn(int folderFd, const std::string& name,
                                              const std::filesystem::path& url) const;
    // Whether anything stands at the location, a symbolic link included; never fails.
    bool exists(const std::filesystem::path& url) const;

    // Writability of `url`: for an existing item, it and its folder have a write bit and
    // accept writing; for a missing one, its nearest existing ancestor does. Failures are
    // converted at `at` (a folder that cannot be written is the editor's no-permission
    // error naming that folder).
    void requireWritable(const std::filesystem::path& url, const std::filesystem::path& at) const;
    // The device of `url`, or of its nearest existing ancestor; links refused on the way.
    // Failures are converted at `at`.
    std::uint64_t deviceContaining(const std::filesystem::path& url,
                                   const std::filesystem::path& at) const;

    // The identity of the item now on disk: a folder's marker UUID, else its device,
    // inode and birth time. JournalError::conflict when nothing is there; marker errors
    // of the Bubble store pass unchanged.
    StepIdentity diskIdentity(const std::filesystem::path& url) const;

    // The entries of a folder as spelled on disk, hidden ones included, ascending by their
    // composed path text. A folder holding a name that is not UTF-8 is refused with
    // JournalError::unsafePath for that entry, one holding two canonically equivalent
    // names with JournalError::conflict for the second: the plan could not tell them apart.
    // Listing failures are EditorError::io for the folder.
    std::vector<std::filesystem::path> children(const std::filesystem::path& url) const;
    // The names of those entries, in the same order and with the same refusals.
    std::vector<std::string> childNames(const std::filesystem::path& url) const;
    // Those entries with the type the listing gave each (DT_UNKNOWN where the file system
    // tells none): a hint of what to expect there, never a check.
    std::vector<JournalItem::Child> childEntries(const std::filesystem::path& url) const;

    // The SHA-256 of a regular file's bytes; JournalError::io(EINVAL) for anything else.
    std::string digest(const std::filesystem::path& url) const;

    // Whether two occupied paths are one item under two spellings: the same folder, names
    // equal after case folding and normalisation, and the same device, inode and birth
    // time. Two hard links of one file are two names, not one item.
    bool sameItem(const std::filesystem::path& a, const std::filesystem::path& b) const;

    // Runs `body`, converting a storage error into the core error at `url` and a system
    // file error into EditorError::io for `url`; other errors pass unchanged.
    template <class F>
    static auto converting(const std::filesystem::path& url, F&& body) -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            rethrowConverted(url);
        }
    }
    // Inside a catch handler: throws the current exception converted as `converting` does.
    [[noreturn]] static void rethrowConverted(const std::filesystem::path& url);

    // Opens the regular file at `url` read-only, non-blocking and close-on-exec, refusing a
    // symbolic link in any component, and runs `body` with the descriptor and the file's
    // size at opening; returns the body's value. The descriptor is closed in every case.
    //
    // Fails with JournalError::conflict when nothing is there, a component is no folder, or
    // the item is not a regular file (a FIFO is refused without blocking);
    // JournalError::unsafePath when a symbolic link lies on the folders above;
    // JournalError::io with the errno for other failures. Errors of the body pass through.
    template <class F>
    auto withRegularFile(const std::filesystem::path& url, F&& body) const
        -> std::invoke_result_t<F&, int, std::int64_t> {
        RegularFile file = openRegularFile(url);
        return body(file.fd, file.size);
    }
    // `withRegularFile` for the entry `name` of the folder open as `folderFd` (a descriptor
    // opened with links refused), `url` naming it in errors; the entry itself being a link
    // is JournalError::conflict.
    template <class F>
    auto withRegularFileIn(int folderFd, const std::string& name, const std::filesystem::path& url,
                           F&& body) const -> std::invoke_result_t<F&, int, std::int64_t> {
        RegularFile file = openRegularFileIn(folderFd, name, url);
        return body(file.fd, file.size);
    }

    // A regular file open for reading, with its status taken through the descriptor.
    struct OpenedFile {
        storage::UniqueFd fd;
        storage::FileStatus status;
    };
    // The entry `name` of the folder open as `folderFd` (a descriptor opened with links
    // refused), opened as `withRegularFileIn` opens it and examined through the descriptor,
    // when it is a regular file that opens; nothing otherwise (a link, a FIFO, a folder, a
    // refusal), and nothing reported: the caller examines the entry by name then, to learn
    // what stands there and report it. Only the open and one status read when it succeeds.
    std::optional<OpenedFile> openPlainFileIn(int folderFd, const std::string& name) const;

    // Reads the open file `fd` from where it stands, at most `limit` bytes (to its end
    // without one), in pieces of at most kReadSize through one buffer, handing each piece to
    // `sink`; returns the number of bytes read. Interrupted reads are repeated; a failed one
    // is JournalError::io for `url`.
    std::int64_t stream(int fd, const std::filesystem::path& url, std::optional<std::int64_t> limit,
                        const std::function<void(std::span<const std::uint8_t>)>& sink) const;
    // Exactly the first `count` bytes of the open file `fd`; JournalError::conflict for `url`
    // when the file ends before.
    std::vector<std::uint8_t> readPrefix(int fd, std::int64_t count,
                                         const std::filesystem::path& url) const;
    // The whole content of the regular file at `url` (withRegularFile's failures).
    std::vector<std::uint8_t> readWhole(const std::filesystem::path& url) const;

private:
    struct RegularFile {
        storage::FileSystem* fs = nullptr;
        int fd = -1;
        std::int64_t size = 0;
        RegularFile(storage::FileSystem& fs, int fd) : fs(&fs), fd(fd) {}
        RegularFile(RegularFile&& other) noexcept
            : fs(other.fs), fd(std::exchange(other.fd, -1)), size(other.size) {}
        RegularFile(const RegularFile&) = delete;
        RegularFile& operator=(const RegularFile&) = delete;
        RegularFile& operator=(RegularFile&&) = delete;
        ~RegularFile();
    };
    RegularFile openRegularFile(const std::filesystem::path& url) const;
    // `childNames` and `childEntries` of `url`, spelled on disk as `disk`.
    std::vector<std::string> listNames(const std::filesystem::path& url,
                                       const std::filesystem::path& disk) const;
    std::vector<JournalItem::Child> listEntries(const std::filesystem::path& url,
                                                const std::filesystem::path& disk) const;
    RegularFile openRegularFileIn(int folderFd, const std::string& name,
                                  const std::filesystem::path& url) const;
    // Checks that the open `file` is a regular one and takes its size.
    void examineOpened(RegularFile& file, const std::filesystem::path& url) const;
    // `onDisk` without a copy: `url` itself when no other spelling can exist, else the
    // spelling found, kept in `spare`.
    const std::filesystem::path& diskPath(const std::filesystem::path& url,
                                          std::filesystem::path& spare) const;
    // The link check of `checked` on a path already spelled as on disk.
    void requireNoLinks(const std::filesystem::path& url, const std::filesystem::path& asked) const;
    // The status of the item itself at a path spelled as on disk; the negated errno on failure.
    int statusOf(const std::filesystem::path& url, storage::FileStatus& status) const;

    std::shared_ptr<storage::FileSystem> fileSystem_;
    storage::NameResolver names_;
};

}  // namespace velto::core
