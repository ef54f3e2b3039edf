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

void visit(const PlanFiles& files, const std::filesystem::path& folder, const std::string& prefix,
           bool readingSource, std::vector<TreeManifest::Entry>& entries) {
    for (const auto& item : files.children(folder)) {
        const std::string name = item.filename().native();
        bool topMarker = false;
        if (name == TreeManifest::completeMarkerName) {
            if (readingSource || !prefix.empty()) throw JournalError::conflict(item);
            topMarker = true;
        }
        const std::string path = prefix + name;
        auto info = files.info(item);
        // Listed a moment ago: gone now means the tree is changing under the walk.
        if (!info) throw JournalError::conflict(item);
        if (topMarker && info->isRegular()) continue;
        if (info->isDirectory()) {
            entries.push_back({path, 0, std::nullopt, permissionBits(*info)});
            visit(files, item, path + "/", readingSource, entries);
        } else if (info->isRegular()) {
            entries.push_back({path, info->size, files.digest(item), permissionBits(*info)});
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

TreeManifest::Entry TreeManifest::entry(const PlanFiles& files, const std::filesystem::path& url,
                                        const std::string& path, const storage::FileStatus& info) {
    if (info.isDirectory()) return {path, 0, std::nullopt, permissionBits(info)};
    if (info.isRegular()) return {path, info.size, files.digest(url), permissionBits(info)};
    throw JournalError::unsafePath(url);
}

std::vector<TreeManifest::Entry> TreeManifest::collect(const PlanFiles& files,
                                                       const std::filesystem::path& root,
                                                       const storage::FileStatus& info,
                                                       bool readingSource) {
    std::vector<Entry> entries;
    entries.push_back(entry(files, root, "", info));
    visit(files, root, "", readingSource, entries);
    return entries;
}

TreeManifest TreeManifest::read(const PlanFiles& files, const std::filesystem::path& url) {
    auto info = files.info(url);
    if (!info) throw JournalError::conflict(url);
    if (!info->isDirectory()) throw JournalError::unsafePath(url);
    return TreeManifest{collect(files, url, *info, true)};
}

bool TreeManifest::matches(const PlanFiles& files, const std::filesystem::path& url) const {
    auto info = files.info(url);
    if (!info || !info->isDirectory()) return false;
    return sortedUnique(collect(files, url, *info, false)) == sortedUnique(entries);
}

bool TreeManifest::isSuperset(const PlanFiles& files, const std::filesystem::path& url) const {
    auto info = files.info(url);
    if (!info) return true;
    if (!info->isDirectory()) return false;
    auto mine = sortedUnique(entries);
    for (const auto& item : collect(files, url, *info, false)) {
        if (!std::binary_search(mine.begin(), mine.end(), item, [](const auto& a, const auto& b) {
                return entryKey(a) < entryKey(b);
            })) {
            return false;
        }
    }
    return true;
}

std::function<bool(const std::filesystem::path&, const TreeManifest&)> TreeManifest::matcher(
    const PlanFiles& files) {
    return [&files](const std::filesystem::path& url, const TreeManifest& manifest) {
        return manifest.matches(files, url);
    };
}

}  // namespace velto::core
