#pragma once

// Integrity baselines that record nothing, for tests whose subject is not the baselines.

#include <filesystem>
#include <optional>
#include <string>

#include "VeltoCore/Store/IntegrityAccepting.hpp"

namespace velto::core {

class NoIntegrity final : public IntegrityAccepting {
public:
    void completed(const StepEffect&) const override {}
    void completed(const AIRunResult&) const override {}
    void accept(const std::filesystem::path&, const std::optional<std::string>&) const override {}
    void acceptRemoval(const std::filesystem::path&) const override {}
    void acceptTree(const std::filesystem::path&) const override {}
};

}  // namespace velto::core
