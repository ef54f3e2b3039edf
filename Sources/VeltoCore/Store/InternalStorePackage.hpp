#pragma once

// The internal data package of one support folder, made ready before anything else of the
// application touches internal data.
//
// Older versions kept the package's member folders directly in the support folder. Preparing
// checks the package's format marker, moves those folders into the package as one journaled
// change (the absolute paths stored in them and in the support folder's window state and
// settings rewritten on the way), gives the internal files their integrity baselines, and
// establishes the format marker. Progress is kept only on disk, and every step may be
// repeated: a preparation cut short anywhere resumes on the next start. Nothing is ever
// merged, overwritten or deleted: a member found both in the old place and in the package,
// or still in the old place after the migration, stops the preparation.
//
// With the internal root named by VELTO_STORE, the package there is adopted as it is: only
// its integrity marker and format marker are completed, and the support folder is left
// alone.
//
// Calls block the calling thread with their file work. The fields never change after
// construction; other instances of Velto are kept out by the package's writer locks while
// anything is moved or a marker is written. The operations are defined above the record
// journal they run the migration on (Store/Preparation), so this header names the journal's
// types without including them.
//
// Still to come: the plan-journal stack's migration writer, which the application never makes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class FaultObserver;
class LibraryGate;
class PackageMigrationWriting;
class PlanBuilder;
struct PackageMigrationWriterRequest;

class InternalStorePackage {
public:
    // The package's member folders, in this order; with the three marker files they make up
    // the package's top level.
    static constexpr std::array<std::string_view, 5> members{"bubbles", "libraries", "inbox",
                                                             "library-moves", "integrity"};

    // The writer generation of the plan-journal stack; the running application's record
    // journal writes as generation 1.
    static constexpr std::int64_t modernWriterGeneration = 2;

    // The bytes of the finished migration's marker, written as the migration plan's last
    // step (the marker's name is the format gate's).
    static constexpr std::string_view migrationMarkerBytes = "{\"version\":1}\n";
    // The internal files have their integrity baselines: the JSON text true.
    static constexpr std::string_view integrityMarkerName = ".integrity-v1.json";
    // The title of the migration's change.
    static constexpr std::string_view migrationTitle = "内部数据收进包";

    using MakeWriter = std::function<std::shared_ptr<PackageMigrationWriting>(
        const PackageMigrationWriterRequest&)>;

    // The process-wide package of the support folder, over `fileSystem` with the store
    // code's sync policy; made on the first call, whose file system it keeps: later calls
    // get the same package.
    static InternalStorePackage& shared(std::shared_ptr<storage::FileSystem> fileSystem);

    // The package of `support` for writers of `writerGeneration`. `makeWriter` gives the
    // writer of the migration's change; `faults` (none in the application) is told where a
    // run raised the format marker; `gate` (a new one when null) is the package's own, used
    // only for the integrity bootstrap.
    InternalStorePackage(const std::filesystem::path& support, std::int64_t writerGeneration,
                         MakeWriter makeWriter, std::shared_ptr<FaultObserver> faults,
                         storage::StorageEnvironment storageEnvironment,
                         std::shared_ptr<LibraryGate> gate = nullptr);
    // Writer generation 1, no fault observer, a new gate, and the record journal's migration
    // writer, made on first use and handed out again for every later request.
    InternalStorePackage(const std::filesystem::path& support,
                         storage::StorageEnvironment storageEnvironment);
    virtual ~InternalStorePackage();
    InternalStorePackage(const InternalStorePackage&) = delete;
    InternalStorePackage& operator=(const InternalStorePackage&) = delete;

    // The start-up entry point: adopts the package of a non-empty VELTO_STORE in
    // `environment`, otherwise migrates. Throws PackageFormatError for a package of a newer
    // Velto or a damaged marker, JournalError::busy while another instance holds a journal
    // of the package, ::unsafePath for a link on a checked path, ::conflict for a member
    // folder in both places or left in the old place, and what the migration's change meets.
    virtual void prepare(const base::Environment& environment);
    // The support folder's data into the package, then the markers; takes the writer locks
    // unless the package is ready. Runs the writer's recovery on every call.
    virtual void migrate();

    const storage::StorageEnvironment& storageEnvironment() const { return storageEnvironment_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    // Standardised.
    const std::filesystem::path& support() const { return support_; }
    const std::filesystem::path& package() const { return package_; }
    std::int64_t writerGeneration() const { return writerGeneration_; }
    // The request handed to the writer factory: the support folder as the library root, its
    // scratch folder ".store-migration/bubbles" as the internal root (so the migration's own
    // journal lies apart from both places of the members), the format check as its gate,
    // and the fault observer.
    const PackageMigrationWriterRequest& writerRequest() const { return *writerRequest_; }

private:
    // Whether the format marker already fits this writer generation.
    bool gateIsReady() const;
    void finishMigration(const std::filesystem::path& marker,
                         const std::filesystem::path& initialized, PackageMigrationWriting& writer);
    // Plans the rewrite of the paths into moved members stored in the support folder's
    // "state.json" and "settings.json"; a file that is not JSON stays as it is.
    void relocateAppState(PlanBuilder& builder);
    static void trustOverride(const std::filesystem::path& root, std::int64_t writerGeneration,
                              const storage::StorageEnvironment& storageEnvironment,
                              const std::shared_ptr<LibraryGate>& gate,
                              const std::shared_ptr<FaultObserver>& faults);

    storage::StorageEnvironment storageEnvironment_;
    std::shared_ptr<LibraryGate> gate_;
    std::filesystem::path support_;
    std::filesystem::path package_;
    std::int64_t writerGeneration_;
    MakeWriter makeWriter_;
    std::shared_ptr<const PackageMigrationWriterRequest> writerRequest_;
};

}  // namespace velto::core
