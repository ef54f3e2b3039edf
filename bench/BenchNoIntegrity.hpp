#pragma once

// The integrity service of a benchmark's store: every write is accepted and nothing recorded.

#include <filesystem>
#include <optional>
#include <string>

#include "VeltoCore/Store/IntegrityAccepting.hpp"

namespace velto::bench {

class NoIntegrity final : public core::IntegrityAccepting {
public:
    void completed(const core::StepEffect&) const override {}
    void completed(const core::AIRunResult&) const override {}
    void accept(const std::filesystem::path&, const std::optional<std::string>&) const override {}
    void acceptRemoval(const std::filesystem::path&) const override {}
    void acceptTree(const std::filesystem::path&) const override {}
};

}  // namespace velto::bench
