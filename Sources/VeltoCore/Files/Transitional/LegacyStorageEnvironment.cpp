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

const storage::StorageEnvironment& LegacyStorageEnvironment::current() {
    static const storage::StorageEnvironment environment = [] {
        using Policy = storage::StorageEnvironment::SyncPolicy;
        Policy policy = JournalFile::syncEnabled()
                            ? Policy::real()
                            : Policy::recordOnly(std::make_shared<SyncAuditRecorder>());
        return storage::StorageEnvironment::system(storage::FileSystem::real(), std::move(policy));
    }();
    return environment;
}

void observeLegacyPathRead(const std::filesystem::path& url) {
    const auto hook = JournalTestHooks::reading().get();
    if (hook && *hook) (*hook)(url);
}

}  // namespace velto::core
