#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"

#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {

const storage::StorageEnvironment::SyncPolicy& LegacyStorageEnvironment::syncPolicy() {
    using Policy = storage::StorageEnvironment::SyncPolicy;
    static const Policy policy = JournalFile::syncEnabled()
                                     ? Policy::real()
                                     : Policy::recordOnly(JournalSyncAudit::recorder());
    return policy;
}

storage::StorageEnvironment LegacyStorageEnvironment::with(
    std::shared_ptr<storage::FileSystem> fileSystem) {
    return storage::StorageEnvironment::system(std::move(fileSystem), syncPolicy());
}

void observeLegacyPathRead(const std::filesystem::path& url) {
    JournalTestHooks::consultReading(url);
}

}  // namespace velto::core
