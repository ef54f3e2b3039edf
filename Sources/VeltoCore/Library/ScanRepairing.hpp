#pragma once

// The repair hook of a library scan: what a scan with a hook reports, one finding at a time,
// and what the hook answers. Which answer the folder scanner accepts for which finding is
// the scanner's own rule; any other answer is a broken contract, not a state to go on from.
// Still to come: the library registry and session that declare these types with the rest
// of their interfaces.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct LibraryMigration;

// What a scan asks its repairer to do. Cases in their declaration order.
struct ScanFinding {
    // The folders of the older layout one full scan found, asked about together before any
    // of them is built (also when there are none).
    struct Migrations {
        std::vector<std::shared_ptr<const LibraryMigration>> migrations;
    };
    // A folder of the older layout, to be given its Bubble identity now.
    struct Migration {
        std::shared_ptr<const LibraryMigration> migration;
    };
    // The Bubble's internal data is to be checked; its conversation logs too when
    // `checkSessionLogs` (false for the Bubbles whose logs are in use).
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
    // A repair of this Bubble failed earlier in the same scan, with `error`.
    struct RepairFailed {
        base::Uuid uuid;
        std::exception_ptr error;
    };
    // The library's ordering file may still lie in its old place; asked once per full scan
    // before the file is read.
    struct LibrarySettingsNeedMigration {};

    std::variant<Migrations, Migration, Damaged, DuplicateIdentity, RepairFailed,
                 LibrarySettingsNeedMigration>
        value;
};

// What the repairer did about a finding. Cases in their declaration order.
struct ScanResolution {
    // The folder of the older layout now carries this Bubble's marker.
    struct Migrated {
        base::Uuid uuid;
    };
    // The folder was given this new Bubble identity.
    struct Reassigned {
        base::Uuid uuid;
    };
    // Leave the folder out of the tree; the warning (the folder or file it concerns, and the
    // user text) is shown in its place.
    struct Hidden {
        std::filesystem::path url;
        std::string reason;
    };
    // Handled; the scan goes on.
    struct Done {};

    std::variant<Migrated, Reassigned, Hidden, Done> value;
};

// Resolves the findings of a scan as they are raised, synchronously on the scanning task,
// one after another; may fail.
class ScanRepairing {
public:
    virtual ~ScanRepairing() = default;
    virtual ScanResolution resolve(const ScanFinding& finding) = 0;
};

}  // namespace velto::core
