#pragma once

// What one planning command has learnt of the disk.
//
// A command reads the disk at the moment of the call; within one command (a copy of a
// whole tree, say) the same question need not be asked of the disk twice. A memo answers
// the probes of PlanFiles from earlier answers where they settle the question, and asks
// the disk otherwise, with the same results and the same errors:
// - a location found absent (the look-up stopped at a missing component or a non-folder,
//   having refused a link on every component before it) answers for everything beneath
//   it: nothing there, nothing to check, and the writability of its nearest existing
//   ancestor;
// - a location found present keeps its status and counts as checked.
// Failures are never remembered. Locations are remembered by path component, so a question
// costs the length of its path however deep it lies. A folder found present is opened (links
// refused) the first time an item in it is asked about, and the items in it are then
// examined, and files in it opened for reading, through that descriptor by name, without
// following a link: one call instead of a walk of the whole path. File contents are never
// remembered. A memo belongs to the one task that plans: no locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "VeltoCore/Journal/Plan/PathTrie.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class DiskMemo {
public:
    // The probes asked; they must outlive the memo.
    explicit DiskMemo(const PlanFiles& files) : files_(&files) {}
    ~DiskMemo();
    DiskMemo(const DiskMemo&) = delete;
    DiskMemo& operator=(const DiskMemo&) = delete;

    // PlanFiles::checked.
    void checked(const std::filesystem::path& url);
    // PlanFiles::info.
    std::optional<storage::FileStatus> info(const std::filesystem::path& url);
    // PlanFiles::exists: whether anything (a link included) stands there.
    bool exists(const std::filesystem::path& url);
    // PlanFiles::requireWritable.
    void requireWritable(const std::filesystem::path& url, const std::filesystem::path& at);
    // PlanFiles::withRegularFile; the file is opened by name through its folder's descriptor
    // when the folder is known present.
    template <class F>
    auto withRegularFile(const std::filesystem::path& url, F&& body)
        -> std::invoke_result_t<F&, int, std::int64_t> {
        if (auto entry = entryOf(url)) {
            PlanFiles::checkedText(url);
            return files_->withRegularFileIn(entry->folder, entry->name, url, body);
        }
        return files_->withRegularFile(url, body);
    }

    // The regular file at `url` opened for reading through its folder's descriptor, with its
    // status taken through the descriptor and remembered as `info` remembers it: the open
    // and that status read are all it costs. Nothing when its folder is not known present,
    // another spelling of its name could be the one on disk, something is known of it
    // already, or it is anything but a regular file that opens
    // (PlanFiles::openPlainFileIn): `info` and `withRegularFile` then answer as ever, with
    // their results and errors.
    std::optional<PlanFiles::OpenedFile> openPlainFile(const std::filesystem::path& url);

private:
    struct Facts {
        bool checked = false;
        bool absent = false;
        // Absent, and its nearest existing ancestor may be written.
        bool writableBelow = false;
        std::optional<storage::FileStatus> status;
        // A present folder opened for looking items up in it; -1 not yet, -2 not possible.
        int folder = -1;
    };

    // The text a location is remembered by, or nothing for a spelling that another text
    // could name as well ("//", "/./", a trailing "/"): those always ask the disk.
    static std::optional<std::string_view> key(const std::filesystem::path& url);
    // The outermost of `text` and its ancestors known to be absent: where its text ends, and
    // whether its nearest existing ancestor is known to be writable.
    struct Absent {
        std::size_t length;
        bool writableBelow;
    };
    std::optional<Absent> absentAt(std::string_view text) const;
    // PlanFiles::info of `url`, through its folder's descriptor when the folder is known
    // present.
    std::optional<storage::FileStatus> lookUp(const std::filesystem::path& url);
    // An item by name in a folder known present, opened for looking items up in it.
    struct Entry {
        int folder;
        std::string name;
    };
    // `url` as such an entry, or nothing: its folder is not known present, or another
    // spelling of its name could be the one on disk.
    std::optional<Entry> entryOf(const std::filesystem::path& url);
    // The descriptor of the folder remembered as `text`, opened the first time; negative
    // when the folder is not known present or cannot be opened.
    int folderAt(std::string_view text);

    const PlanFiles* files_;
    PathTrie<Facts> facts_;
    std::vector<int> opened_;
};

}  // namespace velto::core
