#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"

#include <memory>

#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {
namespace {

// Record-only runs answer every sync as made and note folder syncs, so tests can check that
// the folders that needed a sync were asked for one.
class SyncAuditRecorder final : public storage::SyncRecorder {
public:
    storage::SyncAnswer requested(const std::filesystem::path& url,
                                  const storage::SyncRequest& request) override {
        if (request.kind == storage::SyncRequest::Kind::directory) {
            JournalSyncAudit::shared().note(url);
        }
        return storage::SyncAnswer::dedicated;
    }
};

}  // namespace

const storage::StorageEnvironment::SyncPolicy& LegacyStorageEnvironment::syncPolicy() {
    using Policy = storage::StorageEnvironment::SyncPolicy;
    static const Policy policy = JournalFile::syncEnabled()
                                     ? Policy::real()
                                     : Policy::recordOnly(std::make_shared<SyncAuditRecorder>());
    return policy;
}

storage::StorageEnvironment LegacyStorageEnvironment::with(
    std::shared_ptr<storage::FileSystem> fileSystem) {
    return storage::StorageEnvironment::system(std::move(fileSystem), syncPolicy());
}

void observeLegacyPathRead(const std::filesystem::path& url) {
    const auto hook = JournalTestHooks::reading().get();
    if (hook && *hook) (*hook)(url);
}

}  // namespace velto::core
