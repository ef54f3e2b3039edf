#pragma once

#include <functional>
#include <utility>

#include "VeltoCore/Library/ScanRepairing.hpp"

namespace velto::core {

// A scan repairer that hands every finding to one operation.
struct LegacyScanRepairer final : ScanRepairing {
    using Handle = std::function<ScanResolution(const ScanFinding&)>;

    explicit LegacyScanRepairer(Handle handle) : handle(std::move(handle)) {}

    ScanResolution resolve(const ScanFinding& finding) override { return handle(finding); }

    Handle handle;
};

}  // namespace velto::core
