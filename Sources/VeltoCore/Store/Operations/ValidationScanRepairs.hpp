#pragma once

// The repair hook of the scan that checks the tree a commit leaves, inside the change: it
// repairs nothing. A folder that would need a migration, or that carries an identity another
// folder holds, is a conflict of the change; every other finding is passed over.

#include "VeltoCore/Library/ScanRepairing.hpp"

namespace velto::core {

class ValidationScanRepairs final : public ScanRepairing {
public:
    // JournalError::conflict with the folder for a migration or a duplicate identity.
    ScanResolution resolve(const ScanFinding& finding) override;
};

}  // namespace velto::core
