#pragma once

// Disk probes shared by the plan builder and the journals.
//
// Every probe refuses symbolic links on the way and reports failures as journal errors,
// so every caller describes disk trouble in the same terms.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class PlanFiles {
public:
    // The location may be touched: an absolute path without a ".." component and without
    // a symbolic link along its existing part. JournalError::unsafePath otherwise.
    static void checked(const std::filesystem::path& url);
    // The part of `checked` that needs no disk: an absolute UTF-8 path without NUL and
    // without a ".." component.
    static void checkedText(const std::filesystem::path& url);

    // What stands at a checked location (links not followed), or nothing when nothing
    // does or a component on the way is not a folder. The item is reached through a
    // descriptor opened without following links and confirmed with fstat, so nothing
    // swapped in after the check is examined in its place.
    static std::optional<storage::FileStatus> info(const std::filesystem::path& url);

    // storage::Writability::check of `url`, its failures converted at `at`.
    static void requireWritable(const std::filesystem::path& url, const std::filesystem::path& at);

    // The identity of the item now on disk: a folder's marker UUID, else its device,
    // inode and birth time. JournalError::conflict when nothing is there; marker errors
    // of the Bubble store pass unchanged.
    static StepIdentity diskIdentity(const std::filesystem::path& url);

    // The entries of a folder, hidden ones included, ascending by their composed path
    // text. A folder holding a name that is not UTF-8 is refused with
    // JournalError::unsafePath for that entry, one holding two canonically equivalent
    // names with JournalError::conflict for the second: the plan could not tell them apart.
    // Listing failures are EditorError::io for the folder.
    static std::vector<std::filesystem::path> children(const std::filesystem::path& url);

    // The SHA-256 of a regular file's bytes; JournalError::io(EINVAL) for anything else.
    static std::string digest(const std::filesystem::path& url);

    // Whether two occupied paths are one item under two spellings: the same folder, names
    // equal after case folding and normalisation, and the same device, inode and birth
    // time. Two hard links of one file are two names, not one item.
    static bool sameItem(const std::filesystem::path& a, const std::filesystem::path& b);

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
    static auto withRegularFile(const std::filesystem::path& url, F&& body)
        -> std::invoke_result_t<F&, int, std::int64_t> {
        RegularFile file = openRegularFile(url);
        return body(file.fd, file.size);
    }

private:
    struct RegularFile {
        int fd = -1;
        std::int64_t size = 0;
        RegularFile() = default;
        RegularFile(int fd, std::int64_t size) : fd(fd), size(size) {}
        RegularFile(RegularFile&& other) noexcept
            : fd(std::exchange(other.fd, -1)), size(other.size) {}
        RegularFile(const RegularFile&) = delete;
        RegularFile& operator=(const RegularFile&) = delete;
        RegularFile& operator=(RegularFile&&) = delete;
        ~RegularFile();
    };
    static RegularFile openRegularFile(const std::filesystem::path& url);
};

}  // namespace velto::core
