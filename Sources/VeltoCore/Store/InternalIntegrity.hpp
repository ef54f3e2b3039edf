#pragma once

// The SHA-256 baselines of the package's protected internal files. Still to come: reading
// and writing the baselines, and accepting writes, removals, trees, a step's effect and an
// AI run's changes into them (every acceptance records nothing yet).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryGate;

class InternalIntegrity final : public IntegrityAccepting {
public:
    InternalIntegrity(StoreLayout layout, std::shared_ptr<LibraryGate> gate,
                      storage::StorageEnvironment environment)
        : layout(std::move(layout)), gate(std::move(gate)), environment(std::move(environment)) {}

    void completed(const StepEffect& effect) const override;
    void completed(const AIRunResult& result) const override;
    void accept(const std::filesystem::path& url,
                const std::optional<std::string>& expectedHash) const override;
    void acceptRemoval(const std::filesystem::path& url) const override;
    void acceptTree(const std::filesystem::path& url) const override;

    StoreLayout layout;
    std::shared_ptr<LibraryGate> gate;
    storage::StorageEnvironment environment;
};

}  // namespace velto::core
