#pragma once

// The SHA-256 baselines of the package's protected internal files. Still to come: reading
// and writing the baselines, accepting a step's effect and an AI run's changes into them.

#include <memory>

#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;
struct AIRunResult;
struct StepEffect;

struct InternalIntegrity {
    StoreLayout layout;
    std::shared_ptr<LibraryGate> gate;
    storage::StorageEnvironment environment;

    // Accepts the internal files that one executed step changed into their baselines.
    void completed(const StepEffect& effect) const;
    // Accepts the changes that a finished AI run made to protected internal files.
    void completed(const AIRunResult& result) const;
};

}  // namespace velto::core
