#include <algorithm>
#include <tuple>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

namespace velto::core {

namespace {

std::uint16_t permissionBits(const storage::FileStatus& info) {
    return static_cast<std::uint16_t>(info.mode & 0777);
}

void visit(const std::filesystem::path& folder, const std::string& prefix, bool readingSource,
           std::vector<TreeManifest::Entry>& entries) {
    for (const auto& item : PlanFiles::children(folder)) {
        const std::string name = item.filename().native();
        bool topMarker = false;
        if (name == TreeManifest::completeMarkerName) {
            if (readingSource || !prefix.empty()) throw JournalError::conflict(item);
            topMarker = true;
        }
        const std::string path = prefix + name;
        auto info = PlanFiles::info(item);
        // Listed a moment ago: gone now means the tree is changing under the walk.
        if (!info) throw JournalError::conflict(item);
        if (topMarker && info->isRegular()) continue;
        if (info->isDirectory()) {
            entries.push_back({path, 0, std::nullopt, permissionBits(*info)});
            visit(item, path + "/", readingSource, entries);
        } else if (info->isRegular()) {
            entries.push_back({path, info->size, PlanFiles::digest(item), permissionBits(*info)});
        } else {
            throw JournalError::unsafePath(item);
        }
    }
}

auto entryKey(const TreeManifest::Entry& entry) {
    return std::tie(entry.path, entry.size, entry.sha256, entry.permissions);
}

std::vector<TreeManifest::Entry> sortedUnique(std::vector<TreeManifest::Entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return entryKey(a) < entryKey(b); });
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

}  // namespace

TreeManifest::Entry TreeManifest::entry(const std::filesystem::path& url, const std::string& path,
                                        const storage::FileStatus& info) {
    if (info.isDirectory()) return {path, 0, std::nullopt, permissionBits(info)};
    if (info.isRegular()) return {path, info.size, PlanFiles::digest(url), permissionBits(info)};
    throw JournalError::unsafePath(url);
}

std::vector<TreeManifest::Entry> TreeManifest::collect(const std::filesystem::path& root,
                                                       const storage::FileStatus& info,
                                                       bool readingSource) {
    std::vector<Entry> entries;
    entries.push_back(entry(root, "", info));
    visit(root, "", readingSource, entries);
    return entries;
}

TreeManifest TreeManifest::read(const std::filesystem::path& url) {
    auto info = PlanFiles::info(url);
    if (!info) throw JournalError::conflict(url);
    if (!info->isDirectory()) throw JournalError::unsafePath(url);
    return TreeManifest{collect(url, *info, true)};
}

bool TreeManifest::matches(const std::filesystem::path& url) const {
    auto info = PlanFiles::info(url);
    if (!info || !info->isDirectory()) return false;
    return sortedUnique(collect(url, *info, false)) == sortedUnique(entries);
}

bool TreeManifest::isSuperset(const std::filesystem::path& url) const {
    auto info = PlanFiles::info(url);
    if (!info) return true;
    if (!info->isDirectory()) return false;
    auto mine = sortedUnique(entries);
    for (const auto& item : collect(url, *info, false)) {
        if (!std::binary_search(mine.begin(), mine.end(), item, [](const auto& a, const auto& b) {
                return entryKey(a) < entryKey(b);
            })) {
            return false;
        }
    }
    return true;
}

}  // namespace velto::core
