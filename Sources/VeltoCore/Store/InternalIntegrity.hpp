#pragma once

// The SHA-256 baselines of the package's protected internal files. Still to come: reading
// and writing the baselines, accepting a step's effect and an AI run's changes into them.

#include <memory>

#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::base {
class JsonNode;
}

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

    // --- First run and store files (still to grow: the baselines themselves) ---
    // Gives the protected files of every Bubble not yet initialised their baselines (nothing
    // yet: there are no baselines to give).
    void bootstrap() const;
    // Writes `value` as compact JSON with sorted keys to `to`, atomically and fully synced,
    // 0600 for a new file, after refusing a link on the path and checking it can be written;
    // missing folders above it are made. Storage failures as StorageError.
    void save(const base::JsonNode& value, const std::filesystem::path& to) const;
};

}  // namespace velto::core
