#include "VeltoCore/Store/Migration/LibraryMigrator.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"
#include "VeltoCore/Library/ScanRepairing.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

base::Uuid LibraryMigrator::migrate(const std::filesystem::path& folder) {
    return store_->gate()->withEntry("migrate", [&] {
        const std::filesystem::path parent =
            std::filesystem::path(storage::PathAlias::standardized(folder)).parent_path();
        const std::shared_ptr<ChangePreparing> writer = store_->writer(parent);
        ChangePreparation<base::Uuid> prepared = writer->prepare([&](ScanRepairing& repairs) {
            auto migration = std::make_shared<const LibraryMigration>(folder, store_->storage());
            const ScanResolution resolution =
                repairs.resolve(ScanFinding{ScanFinding::Migration{std::move(migration)}});
            const auto* migrated = std::get_if<ScanResolution::Migrated>(&resolution.value);
            if (!migrated) throw BubbleStoreError::unresolvedIdentity(folder);
            return std::pair<base::Uuid, std::optional<ChangePlan>>(migrated->uuid, std::nullopt);
        });
        return prepared.value;
    });
}

}  // namespace velto::core
