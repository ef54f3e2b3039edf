#pragma once

// The repair hook of a library scan. Still to come: the folder scanner that raises the
// findings.

#include <exception>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct LibraryMigration;
struct LibraryWarning;

// What a scan asks its repairer to do.
struct ScanFinding {
    // The Bubble's internal data is damaged; its conversation logs are checked too when
    // `checkSessionLogs`.
    struct Damaged {
        base::Uuid uuid;
        std::filesystem::path folder;
        bool checkSessionLogs = true;
    };
    // The folder's marker names a Bubble that another folder already owns.
    struct DuplicateIdentity {
        base::Uuid uuid;
        std::filesystem::path folder;
    };
    // Resolving `damaged` or `duplicateIdentity` of this Bubble failed with `error`.
    struct RepairFailed {
        base::Uuid uuid;
        std::exception_ptr error;
    };
    // The library's ordering file may still lie in its old place.
    struct LibrarySettingsNeedMigration {};
    // A folder of the older layout, to be given its Bubble identity.
    struct Migration {
        std::shared_ptr<const LibraryMigration> migration;
    };

    // The folders of the older layout that one full scan found, also when there are none.
    struct Migrations {
        std::vector<std::shared_ptr<const LibraryMigration>> migrations;
    };

    std::variant<Damaged, DuplicateIdentity, RepairFailed, LibrarySettingsNeedMigration, Migration,
                 Migrations>
        value;
};

// What the repairer did about a finding.
struct ScanResolution {
    // The folder now carries this Bubble's marker.
    struct Migrated {
        base::Uuid uuid;
    };
    // The folder was given this new Bubble identity.
    struct Reassigned {
        base::Uuid uuid;
    };
    struct Done {};
    // Leave the folder out of the tree and show this warning.
    struct Hidden {
        std::shared_ptr<const LibraryWarning> warning;
    };

    std::variant<Migrated, Reassigned, Done, Hidden> value;
};

// Resolves the findings of a scan as they are raised, one after another; may fail.
class ScanRepairing {
public:
    virtual ~ScanRepairing() = default;
    virtual ScanResolution resolve(const ScanFinding& finding) = 0;
};

}  // namespace velto::core
