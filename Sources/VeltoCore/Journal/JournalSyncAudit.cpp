#include "VeltoCore/Journal/JournalSyncAudit.hpp"

namespace velto::core {
namespace {

std::string normalized(const std::filesystem::path& url) {
    std::string text = url.lexically_normal().native();
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (folder == "/") return path.starts_with('/');
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

JournalSyncAudit& JournalSyncAudit::shared() {
    static JournalSyncAudit audit;
    return audit;
}

std::shared_ptr<storage::SyncRecorder> JournalSyncAudit::recorder() {
    // The audit lives as long as the process: the pointer shares no ownership.
    return std::shared_ptr<storage::SyncRecorder>(std::shared_ptr<void>(), &shared());
}

void JournalSyncAudit::watch(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    watched_[normalized(folder)].clear();
}

std::vector<std::filesystem::path> JournalSyncAudit::unwatch(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(normalized(folder));
    if (found == watched_.end()) return {};
    std::vector<std::filesystem::path> paths = std::move(found->second);
    watched_.erase(found);
    return paths;
}

std::vector<std::filesystem::path> JournalSyncAudit::noted(
    const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(normalized(folder));
    return found == watched_.end() ? std::vector<std::filesystem::path>{} : found->second;
}

void JournalSyncAudit::note(const std::filesystem::path& url) {
    std::lock_guard lock(mutex_);
    if (watched_.empty()) return;
    const std::string path = normalized(url);
    for (auto& [folder, paths] : watched_) {
        if (isAtOrBelow(path, folder)) paths.emplace_back(path);
    }
}

storage::SyncAnswer JournalSyncAudit::requested(const std::filesystem::path& url,
                                                const storage::SyncRequest& request) {
    if (request.kind == storage::SyncRequest::Kind::directory) note(url);
    return storage::SyncAnswer::dedicated;
}

}  // namespace velto::core
