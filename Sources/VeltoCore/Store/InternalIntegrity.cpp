#include "VeltoCore/Store/InternalIntegrity.hpp"

namespace velto::core {

void InternalIntegrity::completed(const StepEffect&) const {}

void InternalIntegrity::completed(const AIRunResult&) const {}

void InternalIntegrity::accept(const std::filesystem::path&,
                               const std::optional<std::string>&) const {}

void InternalIntegrity::acceptRemoval(const std::filesystem::path&) const {}

void InternalIntegrity::acceptTree(const std::filesystem::path&) const {}

}  // namespace velto::core
