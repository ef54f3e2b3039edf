#pragma once

// Moves the test edition's support folder ("VeltoTest", beside the release folder) into the
// release edition's place, once, at start-up, before the internal store package is prepared.
//
// The move keeps its state only on disk: a plan written atomically before the first change,
// steps that recognise their own completed effect, and a marker written last. A start cut
// short anywhere (a crash, a failure, the process killed) resumes on the next start and ends
// as an uninterrupted run would. Nothing is merged into an occupied folder and nothing is
// rolled back: the release folder may hold only the library index's tree caches, which are
// discarded; anything else stops the move.
//
// Large edit bodies (whole databases) are not kept in the plan as Base64 for ever: each lies
// in a side file beside the plan, named by its SHA-256, written and synced before the plan
// that names it, checked against that hash when read, and removed with its folder once the
// marker is written.
//
// One move at a time across processes: the identity lock in the folder above the support
// folder is taken without waiting, and so are the writer locks of every library journal in
// the folder moved; another holder of either fails at once.
//
// Operations of one instance run one at a time; calls block the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Identity/IdentityRelocation.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::storage {
class ExclusiveLock;
}

namespace velto::core {

class IdentityMigrationError : public base::Error {
public:
    enum class Kind { destinationOccupied, legacyRunning };

    static IdentityMigrationError destinationOccupied(std::filesystem::path support);
    static IdentityMigrationError legacyRunning();

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    std::string userMessage() const override;
    std::string_view caseName() const noexcept override;

    friend bool operator==(const IdentityMigrationError& a, const IdentityMigrationError& b) {
        return a.kind_ == b.kind_ && a.url_ == b.url_;
    }

private:
    IdentityMigrationError(Kind kind, std::filesystem::path url);

    Kind kind_;
    std::filesystem::path url_;
};

class IdentityMigration {
public:
    // Moves one item to the trash; may throw.
    using Recycle = std::function<void(const std::filesystem::path&)>;
    // Told "before:<step>" and "after:<step>" around every step; a throw ends the move there,
    // as a crash would. Does nothing in the application.
    using Checkpoint = std::function<void(std::string_view)>;

    // The preferences carried to the release edition and the note left where the test
    // edition's folder was. Each may be empty: then nothing is carried and no note is left.
    struct Carryover {
        // The preferences to carry, read from the test edition's domain.
        std::function<std::map<std::string, std::string>(const base::Environment&)> read;
        // Adds them to the release edition's domain where a key is missing.
        std::function<void(const std::map<std::string, std::string>&, const base::Environment&,
                           const storage::StorageEnvironment&)>
            apply;
        // Leaves the note at `at` naming `movedTo`; an item already there counts as left.
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& movedTo,
                           const storage::StorageEnvironment&)>
            leave;
    };

    // One edit of the plan. A body above `asideThreshold` is kept in a side file: `data` of
    // `edit` is then empty until `body` reads it.
    struct StoredEdit {
        IdentityRelocation::Edit edit;
        // SHA-256 of the new content (of `edit.data`, or of the side file).
        std::string after;
        std::uint64_t size = 0;
        bool aside = false;
        friend bool operator==(const StoredEdit&, const StoredEdit&) = default;
    };

    struct Plan {
        std::int64_t version = 1;
        std::filesystem::path source;
        std::filesystem::path destination;
        std::vector<StoredEdit> edits;
        std::vector<std::string> caches;
        std::map<std::string, std::string> preferences;
        bool providers = false;

        // Compact, keys in the order "version", "source", "destination", "edits", "caches",
        // "preferences", "providers"; folders as file URLs ending in "/", "/" written "\/".
        std::string json() const;
        // JournalError::invalidRecord for text that is not such a plan.
        static Plan decode(std::string_view text);
    };

    struct Marker {
        std::int64_t version = 1;
        bool noticePending = true;
        bool providers = false;
        // Compact, keys in the order "version", "noticePending", "providers".
        std::string json() const;
        static Marker decode(std::string_view text);
    };

    static constexpr std::string_view legacyBundleID = "com.velto.test";
    static constexpr std::string_view legacyFolderName = "VeltoTest";
    static constexpr std::string_view lockFileName = ".velto-identity.lock";
    static constexpr std::string_view planFileName = ".identity-migration.json";
    static constexpr std::string_view markerFileName = ".identity-v1.json";
    static constexpr std::string_view demoFileName = "account-demo.json";
    // The folder of side files beside the plan.
    static constexpr std::string_view asideFolderName = ".identity-migration-data";
    // Bodies larger than this lie beside the plan.
    static constexpr std::size_t asideThreshold = 16 * 1024;

    // The process's migration: the support folder of this process, writer generation 1, the
    // store code's sync policy over `fileSystem`, the user's trash, no checkpoint. Made on the
    // first call, whose file system it keeps.
    static IdentityMigration& shared(std::shared_ptr<storage::FileSystem> fileSystem);

    // `support` and the test edition's folder beside it are standardised. An empty `recycle`
    // moves items to the user's trash.
    IdentityMigration(const std::filesystem::path& support, std::int64_t writerGeneration,
                      storage::StorageEnvironment storageEnvironment, Recycle recycle = {},
                      Checkpoint checkpoint = {}, Carryover carryover = {});

    // Runs the move when one is due; returns when there was nothing to move or the move is
    // complete. `legacyRunning`: the test edition runs (IdentityMigrationError::legacyRunning
    // when a move is due). Throws PackageFormatError for a package of a newer Velto,
    // JournalError::busy while another process moves, IdentityMigrationError, and the
    // journal's errors of the steps; the disk is then in a state the next call resumes from.
    void prepare(const base::Environment& environment, bool legacyRunning);

    // Answers, without changing anything on disk, whether the storage could be prepared as it
    // lies now: whether a pending move is consistent with the disk, and whether the internal
    // store package's migration that follows it would find its inputs usable. Returns, or
    // throws the first problem found with the error the real step would meet. Takes no lock,
    // so another process may change the answer as soon as it is given; the preparations make
    // their own checks under their locks.
    void preflightStorage(const base::Environment& environment, bool legacyRunning);

    // The notice for the user, once after a completed move; nothing otherwise.
    std::optional<std::string> takeNotice();

    // Whether the edition `bundleID` runs: its instance lock in $XDG_RUNTIME_DIR is held.
    // Always false with VELTO_SUPPORT_ROOT set or without a runtime folder.
    static bool editionRunning(std::string_view bundleID, const base::Environment& environment,
                               std::shared_ptr<storage::FileSystem> fileSystem);
    // Takes the instance lock of the edition `bundleID` for as long as the answer is held;
    // null without a runtime folder. JournalError::busy while another instance holds it.
    static std::shared_ptr<storage::ExclusiveLock> holdInstanceLock(
        std::string_view bundleID, const base::Environment& environment,
        std::shared_ptr<storage::FileSystem> fileSystem);
    // The instance lock file of the edition `bundleID`, when there is a runtime folder.
    static std::optional<std::filesystem::path> instanceLockFile(
        std::string_view bundleID, const base::Environment& environment);

    const std::filesystem::path& support() const { return support_; }
    const std::filesystem::path& legacy() const { return legacy_; }
    std::int64_t writerGeneration() const { return writerGeneration_; }

private:
    // Checks a pending plan in `root` against the disk.
    void preflightIdentityPlan(const std::filesystem::path& root);
    // The dry run of the package migration's relocation of the members in `root`.
    void preflightPackageMembers(const std::filesystem::path& root,
                                 const base::Environment& environment);
    // The package VELTO_STORE names in `environment` (its parent folder), checked by the
    // format gate; nothing without one.
    std::optional<std::filesystem::path> checkedOverride(const base::Environment& environment);
    // The folder holding the pending move's state, nothing when no move is due. Only reads.
    std::optional<std::filesystem::path> migrationRoot();
    // Removes the side files of a completed move that an interrupted start left.
    void dropAsideOnceComplete();
    // The plan in `root`, nothing when there is none; JournalError::invalidRecord for a plan
    // of other folders.
    std::optional<Plan> readPlan(const std::filesystem::path& root);
    // JournalError::conflict for the release folder when it holds a tree cache `plan` does
    // not name: the plan's steps would leave it in the way of the move.
    void requireKnownCaches(const std::vector<std::string>& found, const Plan& plan);
    void checkPackages(const std::filesystem::path& source,
                       const std::optional<std::filesystem::path>& override);
    std::vector<std::string> destinationCaches();
    void migrate(const std::filesystem::path& root,
                 const std::optional<std::filesystem::path>& override,
                 const base::Environment& environment);
    Plan readOrMakePlan(const std::filesystem::path& root, const base::Environment& environment);
    void verify(const Plan& plan);
    // The body of an edit, read from its side file when it lies there.
    IdentityRelocation::Edit body(const StoredEdit& stored, const std::filesystem::path& root);
    void writeFile(std::string_view bytes, const std::filesystem::path& file);
    // Removes the side files once the marker is there.
    void dropAside(const std::filesystem::path& folder);
    void step(const std::string& name, const std::function<void()>& body);

    std::int64_t writerGeneration_;
    storage::StorageEnvironment storageEnvironment_;
    std::filesystem::path support_;
    std::filesystem::path legacy_;
    Recycle recycle_;
    Checkpoint checkpoint_;
    Carryover carryover_;
    std::mutex mutex_;
};

}  // namespace velto::core
