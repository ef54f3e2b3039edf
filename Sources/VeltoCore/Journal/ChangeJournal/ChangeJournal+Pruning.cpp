#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

JournalFile journalFile(const JournalPaths& paths) {
    return JournalFile(JournalFile::standardEnvironment(paths.store.environment().fileSystem));
}

storage::DirectoryHandle openFolder(storage::FileSystem& files, const fs::path& folder) {
    auto opened = storage::DirectoryHandle::open(files, folder);
    if (!opened) {
        if (storage::isLinkRefusal(opened.error())) throw JournalError::unsafePath(folder);
        throw JournalError::io(folder, -opened.error());
    }
    return std::move(*opened);
}

// What pruning needs of one history record; the record itself is not kept, so that a large
// history is held in memory as little more than its file names.
struct HistoryEntry {
    fs::path url;
    PlanTime date;
    std::optional<fs::path> locator;
    std::vector<std::string> blobs;
};

void addBlobs(const ChangeRecord& record, std::vector<std::string>& into) {
    for (const ChangeStep& step : record.steps) {
        if (step.args.content && step.args.content->blob) into.push_back(*step.args.content->blob);
        if (step.result && step.result->content && step.result->content->blob)
            into.push_back(*step.result->content->blob);
    }
}

}  // namespace

void ChangeJournal::prune(Held& held, Date now) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const JournalFile file = journalFile(paths_);
    const fs::path journal = location();

    std::vector<HistoryEntry> history;
    for (const fs::path& url : records(held, "history")) {
        std::optional<ChangeRecord> record = readHistory(held, url);
        if (!record) continue;
        HistoryEntry entry{url, record->finishedAt.value_or(record->updatedAt), std::nullopt, {}};
        if (record->libraryMove) entry.locator = record->libraryMove->locator;
        addBlobs(*record, entry.blobs);
        history.push_back(std::move(entry));
    }

    // Newest first; equal dates keep the order of their file names.
    std::ranges::stable_sort(history, std::ranges::greater{}, &HistoryEntry::date);

    State& state = this->state(held);
    state.retainedCount = 0;
    state.pruneAfter = Date::max();
    std::unordered_set<std::string> referenced;
    std::optional<storage::DirectoryHandle> historyFolder;
    for (std::size_t position = 0; position < history.size(); ++position) {
        const HistoryEntry& entry = history[position];
        const Date expiry = entry.date + kHistoryRetention;
        const bool tracked =
            entry.locator &&
            JournalItem::at(*entry.locator, files, JournalItem::Access::status).exists();
        if (tracked || (position < kHistoryRetentionCount && now <= expiry)) {
            ++state.retainedCount;
            state.pruneAfter = std::min(state.pruneAfter, expiry);
            referenced.insert(entry.blobs.begin(), entry.blobs.end());
            continue;
        }
        if (!historyFolder) historyFolder.emplace(openFolder(files, entry.url.parent_path()));
        const std::string name = entry.url.filename().string();
        const int rc = files.unlinkat(historyFolder->fd(), name.c_str(), 0);
        if (rc < 0) throw JournalError::io(entry.url, -rc);
    }
    if (!history.empty()) file.syncDirectory(journal / "history");

    // A damaged record may still name blobs that nobody can read off it any more.
    for (const char* name : {"active", "history", "attention"}) {
        const fs::path folder = journal / name;
        JournalPaths::noLinks(files, folder);
        const JournalItem item = JournalItem::at(folder, files);
        if (!item.exists()) continue;
        for (const JournalItem::Child& child : item.children()) {
            if (fs::path(child.name).extension() == ".corrupt") {
                reportHistoryDiagnostic(held,
                                        std::string(name) + " 存在 .corrupt 记录，本次未修剪 blob");
                return;
            }
        }
    }

    std::vector<std::string> live;
    for (const char* name : {"active", "attention"}) {
        for (const fs::path& url : records(held, name))
            addBlobs(LegacyRecordCodec::read(url, files), live);
    }
    referenced.insert(live.begin(), live.end());

    const fs::path blobs = journal / LegacyRecordCodec::blobFolderName;
    JournalPaths::noLinks(files, blobs);
    const JournalItem folder = JournalItem::at(blobs, files);
    if (!folder.exists()) return;
    std::optional<storage::DirectoryHandle> handle;
    for (const JournalItem::Child& child : folder.children()) {
        if (referenced.contains(child.name)) continue;
        if (!handle) handle.emplace(openFolder(files, blobs));
        // Only the entry itself goes: a link is removed, never followed.
        const int rc = files.unlinkat(handle->fd(), child.name.c_str(), 0);
        // The journal never puts a folder here; a stray one is not its to empty.
        if (rc == -EISDIR) continue;
        if (rc < 0) throw JournalError::io(blobs / child.name, -rc);
    }
    file.syncDirectory(blobs);
}

}  // namespace velto::core
