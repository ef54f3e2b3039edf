// The storage preparation tried without changing anything: the checks of the identity move
// and of the package migration that follows it, each made by the function the real step
// calls, on the disk as it lies now. Nothing is locked, written or moved.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Identity/IdentityMigration.hpp"
#include "VeltoCore/Identity/IdentityRelocation.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Package/PackageFormatGate.hpp"
#include "VeltoCore/Store/Package/PackageRelocation.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

void IdentityMigration::preflightStorage(const base::Environment& environment, bool legacyRunning) {
    const std::lock_guard guard(mutex_);
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;

    const std::optional<fs::path> override = checkedOverride(environment);
    if (override && !environment.value(LibraryPaths::kSupportRootVariable)) return;

    const std::optional<fs::path> root = migrationRoot();
    if (root) {
        // Before anything of the move is read: the running test edition may be changing it.
        if (legacyRunning) throw IdentityMigrationError::legacyRunning();
        preflightIdentityPlan(*root);
    }
    const fs::path target = root.value_or(support_);
    if (!override) {
        preflightPackageMembers(target, environment);
        return;
    }

    // The package adopted after the move: one named inside the support folder is, until the
    // move, still where the test edition keeps it.
    fs::path candidate = *override;
    if (const auto inside = storage::PathAlias::relative(*override, support_))
        candidate = inside->resolved(target);
    if (candidate != *override)
        PackageFormatGate::checkedFormat(fileSystem, candidate, writerGeneration_);
    StorageFiles::requireNoSymlinks(fileSystem,
                                    candidate / InternalStorePackage::integrityMarkerName);
}

void IdentityMigration::preflightIdentityPlan(const fs::path& root) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const std::vector<std::string> found =
        root == legacy_ ? destinationCaches() : std::vector<std::string>{};
    const std::optional<Plan> plan = readPlan(root);
    if (!plan) return;
    requireKnownCaches(found, *plan);
    if (root == support_) {
        verify(*plan);
        return;
    }
    // Not moved yet: every edit must be still to apply or applied already, as a resumed
    // move accepts them.
    for (const StoredEdit& stored : plan->edits) {
        const IdentityRelocation::Edit edit = body(stored, root);
        (void)edit.applied(edit.file(legacy_, fileSystem), fileSystem, stored.after);
    }
}

void IdentityMigration::preflightPackageMembers(const fs::path& root,
                                                const base::Environment& environment) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path sourcePackage = LibraryPaths::internalDataDirectory(root, environment);
    const fs::path destinationPackage = LibraryPaths::internalDataDirectory(support_, environment);
    StorageFiles::requireNoSymlinks(fileSystem,
                                    sourcePackage / InternalStorePackage::integrityMarkerName);
    const bool migrated = PackageFormatGate::isPresent(
        fileSystem, sourcePackage / PackageFormatGate::migrationFileName);
    const bool moved = root == support_;

    const PackageRelocation relocation(fileSystem);
    for (std::string_view member : InternalStorePackage::members) {
        // The errors name the places the package migration will meet, after the move.
        if (!relocation.memberToMove(member, root, sourcePackage, migrated, support_,
                                     destinationPackage)) {
            continue;
        }
        if (moved) {
            relocation.rewriteMember(member, support_, destinationPackage,
                                     [](const fs::path&, const std::string&) {});
        } else {
            IdentityRelocation::preflightMember(member, root, support_, destinationPackage,
                                                fileSystem);
        }
    }
    if (migrated) return;

    for (std::string_view name : PackageRelocation::appStateFiles) {
        const fs::path file = root / name;
        std::optional<std::string> bytes = relocation.readAppState(file);
        if (!bytes) continue;
        // Still in the test edition's folder, its paths first move to the release folder;
        // that needs the file to be JSON.
        if (!moved) {
            if (auto relocated =
                    IdentityRelocation::rewrite(*bytes, file, root, support_, fileSystem)) {
                bytes = std::move(*relocated);
            }
        }
        (void)relocation.rewriteAppState(*bytes, support_, destinationPackage);
    }
}

}  // namespace velto::core
