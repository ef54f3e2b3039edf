#include <algorithm>
#include <system_error>
#include <tuple>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

namespace velto::core {

namespace {

std::uint16_t permissionBits(const storage::FileStatus& info) {
    return static_cast<std::uint16_t>(info.mode & 0777);
}

// A link, or an item that is neither folder nor regular file, cannot be described.
TreeManifest::Entry entryOf(const JournalItem& item, const std::string& path) {
    const storage::FileStatus& info = item.status();
    if (info.isDirectory()) return {path, 0, std::nullopt, permissionBits(info)};
    if (info.isRegular()) return {path, info.size, item.digest(), permissionBits(info)};
    throw JournalError::unsafePath(item.url());
}

std::vector<JournalItem::Child> childrenOf(const JournalItem& folder) {
    if (!folder.status().isDirectory()) return {};
    // A folder whose listing fails is the editor's file error, as every listing of a plan.
    try {
        return folder.children();
    } catch (const JournalError& error) {
        if (error.kind() != JournalError::Kind::io || error.url() != folder.url()) throw;
        throw EditorError::io(folder.url(), std::make_exception_ptr(std::system_error(
                                                error.errorNumber(), std::generic_category())));
    }
}

void visit(const JournalItem& folder, const std::string& prefix, bool readingSource,
           std::vector<TreeManifest::Entry>& entries) {
    for (const JournalItem::Child& child : childrenOf(folder)) {
        bool topMarker = false;
        if (child.name == TreeManifest::completeMarkerName) {
            if (readingSource || !prefix.empty())
                throw JournalError::conflict(folder.url() / child.name);
            topMarker = true;
        }
        const JournalItem item = folder.child(child);
        // Listed a moment ago: gone now means the tree is changing under the walk.
        if (!item.exists()) throw JournalError::conflict(item.url());
        if (topMarker && item.status().isRegular()) continue;
        const std::string path = prefix + child.name;
        entries.push_back(entryOf(item, path));
        if (item.status().isDirectory()) visit(item, path + "/", readingSource, entries);
    }
}

// The entries of the tree at `root`. Outside a source, a regular file ".velto-complete"
// directly in the root is left out.
std::vector<TreeManifest::Entry> collect(const JournalItem& root, bool readingSource) {
    std::vector<TreeManifest::Entry> entries;
    entries.push_back(entryOf(root, ""));
    visit(root, "", readingSource, entries);
    return entries;
}

// The folder at `url`, reached through descriptors; nothing when nothing is there. A link
// there is JournalError::unsafePath.
std::optional<JournalItem> folderAt(const PlanFiles& files, const std::filesystem::path& url) {
    PlanFiles::checkedText(url);
    JournalItem item = JournalItem::at(url, files.fileSystem());
    if (!item.exists()) return std::nullopt;
    if (item.status().isSymlink()) throw JournalError::unsafePath(url);
    return item;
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

TreeManifest TreeManifest::read(const PlanFiles& files, const std::filesystem::path& url) {
    auto root = folderAt(files, url);
    if (!root) throw JournalError::conflict(url);
    if (!root->status().isDirectory()) throw JournalError::unsafePath(url);
    return TreeManifest{collect(*root, true)};
}

bool TreeManifest::matches(const PlanFiles& files, const std::filesystem::path& url) const {
    auto root = folderAt(files, url);
    if (!root || !root->status().isDirectory()) return false;
    return sortedUnique(collect(*root, false)) == sortedUnique(entries);
}

bool TreeManifest::isSuperset(const PlanFiles& files, const std::filesystem::path& url) const {
    auto root = folderAt(files, url);
    if (!root) return true;
    if (!root->status().isDirectory()) return false;
    auto mine = sortedUnique(entries);
    for (const auto& item : collect(*root, false)) {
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
