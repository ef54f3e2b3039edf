#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyPackageMigrationWriter.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Writer/FaultObserver.hpp"
#include "VeltoCore/Journal/Writer/PackageMigrationWriting.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/Package/PackageFormatGate.hpp"
#include "VeltoCore/Store/Package/PackageRelocation.hpp"
#include "VeltoCore/Store/Package/PackageWriterLocks.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// Where the migration writer keeps its own journal: a scratch folder of the support folder,
// outside both the old and the new places of the members.
constexpr const char* kScratchFolder = ".store-migration";

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

bool present(const storage::StorageEnvironment& environment, const fs::path& url) {
    return PackageFormatGate::isPresent(*environment.fileSystem, url);
}

// Makes "format.json" name `writer`; a marker raised to the modern generation is a fault
// point of its own.
void establishFormat(const fs::path& package, std::int64_t writer,
                     const storage::StorageEnvironment& environment,
                     const std::shared_ptr<FaultObserver>& faults) {
    const bool wrote = PackageFormatGate::establish(package, writer, environment).has_value();
    if (wrote && writer == InternalStorePackage::modernWriterGeneration && faults)
        faults->reached(FaultPoint::gateRaised());
}

void saveIntegrityMarker(const fs::path& marker, const storage::StorageEnvironment& environment) {
    try {
        InternalIntegrity::save(true, marker, environment);
    } catch (const storage::StorageError& error) {
        throwCoreError(error, marker);
    }
}

}  // namespace

InternalStorePackage& InternalStorePackage::shared(
    std::shared_ptr<storage::FileSystem> fileSystem) {
    static InternalStorePackage package(LibraryPaths::supportDirectory(),
                                        LegacyStorageEnvironment::with(std::move(fileSystem)));
    return package;
}

InternalStorePackage::InternalStorePackage(const fs::path& support, std::int64_t writerGeneration,
                                           MakeWriter makeWriter,
                                           std::shared_ptr<FaultObserver> faults,
                                           storage::StorageEnvironment storageEnvironment,
                                           std::shared_ptr<LibraryGate> gate)
    : storageEnvironment_(std::move(storageEnvironment)),
      gate_(gate ? std::move(gate) : LibraryGate::create()),
      support_(storage::PathAlias::standardized(support)),
      package_(support_ / LibraryPaths::kInternalDataPackageName),
      writerGeneration_(writerGeneration),
      makeWriter_(std::move(makeWriter)) {
    auto request = std::make_shared<PackageMigrationWriterRequest>();
    request->root = support_;
    request->internalRoot = support_ / kScratchFolder / "bubbles";
    request->faults = std::move(faults);
    // The writer's journal opens only for a package this generation may write, and a
    // modern writer raises the marker before its first change.
    request->gate = [package = package_, writer = writerGeneration_,
                     environment = storageEnvironment_, faults = request->faults] {
        (void)PackageFormatGate::checkedFormat(*environment.fileSystem, package, writer);
        if (writer == modernWriterGeneration) establishFormat(package, writer, environment, faults);
    };
    writerRequest_ = std::move(request);
}

InternalStorePackage::InternalStorePackage(const fs::path& support,
                                           storage::StorageEnvironment storageEnvironment)
    : InternalStorePackage(
          support, PackageFormatGate::lowestWriter,
          [slot =
               std::make_shared<std::pair<std::mutex, std::shared_ptr<PackageMigrationWriting>>>(),
           environment = storageEnvironment](const PackageMigrationWriterRequest& request) {
              // One writer for the life of the package, whatever a later request says: its
              // journal stays the one that may hold an unfinished migration.
              std::lock_guard guard(slot->first);
              if (!slot->second)
                  slot->second =
                      std::make_shared<LegacyPackageMigrationWriter>(request, environment);
              return slot->second;
          },
          nullptr, storageEnvironment) {}

InternalStorePackage::~InternalStorePackage() = default;

void InternalStorePackage::prepare(const base::Environment& environment) {
    if (const auto root = LibraryPaths::storeOverride(environment)) {
        // The package found there is adopted; the support folder is never migrated meanwhile.
        trustOverride(*root, writerGeneration_, storageEnvironment_, gate_, writerRequest_->faults);
        return;
    }
    migrate();
}

void InternalStorePackage::migrate() {
    storage::FileSystem& files = *storageEnvironment_.fileSystem;
    (void)PackageFormatGate::checkedFormat(files, package_, writerGeneration_);
    StorageFiles::requireNoSymlinks(files, support_);
    StorageFiles::requireNoSymlinks(files, package_);
    const fs::path marker = package_ / PackageFormatGate::migrationFileName;
    const fs::path initialized = package_ / integrityMarkerName;
    StorageFiles::requireNoSymlinks(files, marker);
    StorageFiles::requireNoSymlinks(files, initialized);

    // A ready package is only read: another instance may have its libraries open meanwhile.
    std::optional<PackageWriterLocks> locks;
    if (!(present(storageEnvironment_, marker) && present(storageEnvironment_, initialized) &&
          gateIsReady())) {
        locks.emplace(std::vector<fs::path>{support_, package_}, storageEnvironment_.fileSystem);
    }

    const std::shared_ptr<PackageMigrationWriting> writer = makeWriter_(*writerRequest_);
    try {
        // A migration an earlier run left unfinished is finished or settled first.
        writer->recover();
        finishMigration(marker, initialized, *writer);
    } catch (...) {
        writer->close();
        throw;
    }
    writer->close();
    // The locks go last, once the writer's journal is closed.
}

bool InternalStorePackage::gateIsReady() const {
    storage::FileSystem& files = *storageEnvironment_.fileSystem;
    if (writerGeneration_ == PackageFormatGate::lowestWriter)
        return PackageFormatGate::isPresent(files, package_ / PackageFormatGate::formatFileName);
    const auto checked = PackageFormatGate::checkedFormat(files, package_, writerGeneration_);
    return checked && checked->format.minimumWriter == writerGeneration_;
}

void InternalStorePackage::finishMigration(const fs::path& marker, const fs::path& initialized,
                                           PackageMigrationWriting& writer) {
    const std::shared_ptr<storage::FileSystem>& fileSystem = storageEnvironment_.fileSystem;
    if (!present(storageEnvironment_, marker)) {
        PlanContext context{
            .root = storage::LibraryRoot::resolve(*fileSystem, support_),
            .layout = StoreLayout{writerRequest_->internalRoot},
            .files = std::make_shared<storage::AtomicFile>(storageEnvironment_),
            .outdated = false,
        };
        // The steps name the support folder as its journal knows it: where its links led.
        const fs::path base = context.root.url();
        const fs::path into = base / LibraryPaths::kInternalDataPackageName;
        PlanBuilder builder(ChangeKind::migrate, std::string(migrationTitle), std::move(context),
                            fileSystem, {}, ChangeInitiator::system);
        builder.directory(into);

        const PackageRelocation relocation(*fileSystem);
        for (std::string_view member : members) {
            // Nothing has run yet: a conflict stops before anything moves.
            if (!relocation.memberToMove(member, support_, package_, /*migrated=*/false)) continue;
            // Rewritten where they lie, before their folder moves.
            relocation.rewriteMember(member, support_, package_,
                                     [&](const fs::path& file, const std::string& rewritten) {
                                         builder.write(base / file.lexically_relative(support_),
                                                       bytesOf(rewritten));
                                     });
            builder.move(base / member, into / member);
        }
        relocateAppState(builder);
        // Last: its presence proves that every step before it ran.
        builder.write(into / PackageFormatGate::migrationFileName, bytesOf(migrationMarkerBytes));
        (void)writer.execute(builder.plan(), nullptr, {});
    }

    const PackageRelocation relocation(*storageEnvironment_.fileSystem);
    for (std::string_view member : members)
        (void)relocation.memberToMove(member, support_, package_, /*migrated=*/true);
    // The file browsers of this system know no package folders: nothing marks the folder.

    if (!present(storageEnvironment_, initialized)) {
        const InternalIntegrity integrity{StoreLayout{package_ / "bubbles"}, gate_,
                                          storageEnvironment_};
        integrity.bootstrap();
        saveIntegrityMarker(initialized, storageEnvironment_);
    }
    establishFormat(package_, writerGeneration_, storageEnvironment_, writerRequest_->faults);
}

void InternalStorePackage::relocateAppState(PlanBuilder& builder) {
    const PackageRelocation relocation(*storageEnvironment_.fileSystem);
    const fs::path base = builder.context().root.url();
    for (std::string_view name : PackageRelocation::appStateFiles) {
        const std::optional<std::string> bytes = relocation.readAppState(support_ / name);
        if (!bytes) continue;
        if (auto rewritten = relocation.rewriteAppState(*bytes, support_, package_))
            builder.write(base / name, bytesOf(*rewritten));
    }
}

void InternalStorePackage::trustOverride(const fs::path& root, std::int64_t writerGeneration,
                                         const storage::StorageEnvironment& storageEnvironment,
                                         const std::shared_ptr<LibraryGate>& gate,
                                         const std::shared_ptr<FaultObserver>& faults) {
    storage::FileSystem& files = *storageEnvironment.fileSystem;
    const fs::path package = root.parent_path();
    (void)PackageFormatGate::checkedFormat(files, package, writerGeneration);
    // Nothing is made for a package that is not there.
    if (!present(storageEnvironment, package)) return;
    const fs::path initialized = package / integrityMarkerName;
    StorageFiles::requireNoSymlinks(files, initialized);
    if (present(storageEnvironment, initialized) &&
        present(storageEnvironment, package / PackageFormatGate::formatFileName)) {
        return;
    }

    const PackageWriterLocks locks({package}, storageEnvironment.fileSystem);
    // Another instance may have raised the marker before the locks were ours.
    (void)PackageFormatGate::checkedFormat(files, package, writerGeneration);
    if (!present(storageEnvironment, initialized)) {
        const InternalIntegrity integrity{StoreLayout{root}, gate, storageEnvironment};
        if (present(storageEnvironment, root)) integrity.bootstrap();
        saveIntegrityMarker(initialized, storageEnvironment);
    }
    establishFormat(package, writerGeneration, storageEnvironment, faults);
}

}  // namespace velto::core
