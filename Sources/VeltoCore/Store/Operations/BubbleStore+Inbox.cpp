#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Migrations/LegacyInboxMigration.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace fs = std::filesystem;

std::vector<base::Uuid> BubbleStore::recoverInboxAdoptions(const std::optional<fs::path>&) {
    return setup_.gate->withEntry("recoverInboxAdoptions",
                                  [] { return std::vector<base::Uuid>{}; });
}

void BubbleStore::cleanupLegacyInbox(const fs::path& library) {
    std::optional<BubbleStorage> storage;
    try {
        storage = BubbleStorage::open(setup_.layout, storage::AtomicFile(setup_.environment),
                                      setup_.integrity);
    } catch (const std::exception& error) {
        base::Logger("LegacyInbox").error("旧 inbox 枚举失败：{}", base::priv(error.what()));
        return;
    }
    const LegacyInboxMigration migration{
        .storage = std::move(*storage),
        .fileSystem = setup_.environment.fileSystem,
        .recoverAdoptions = [this](const fs::path& root) { recoverInboxAdoptions(root); },
        .writer = [this](const fs::path& root) -> std::shared_ptr<ChangeSubmitting> {
            return std::make_shared<LegacyChangeSubmitter>(journal(root));
        },
    };
    migration.cleanupLegacyInbox(library);
}

}  // namespace velto::core
