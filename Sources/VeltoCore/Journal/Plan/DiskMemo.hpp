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
// Failures are never remembered. A memo belongs to the one task that plans: no locks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class DiskMemo {
public:
    // PlanFiles::checked.
    void checked(const std::filesystem::path& url);
    // PlanFiles::info.
    std::optional<storage::FileStatus> info(const std::filesystem::path& url);
    // storage::FileIdentity::exists: whether anything (a link included) stands there.
    bool exists(const std::filesystem::path& url);
    // PlanFiles::requireWritable.
    void requireWritable(const std::filesystem::path& url, const std::filesystem::path& at);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

    // The text a location is remembered by, or nothing for a spelling that another text
    // could name as well ("//", "/./", a trailing "/"): those always ask the disk.
    static std::optional<std::string_view> key(const std::filesystem::path& url);
    // The nearest of `text` and its ancestors known to be absent.
    std::optional<std::string_view> absentAt(std::string_view text) const;

    Set checked_;
    Set absent_;
    Set writableBelow_;  // absent locations whose nearest existing ancestor may be written
    std::unordered_map<std::string, storage::FileStatus, Hash, std::equal_to<>> present_;
};

}  // namespace velto::core
