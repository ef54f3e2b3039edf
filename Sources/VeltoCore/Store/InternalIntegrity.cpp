#include "VeltoCore/Store/InternalIntegrity.hpp"

namespace velto::core {

void InternalIntegrity::completed(const StepEffect&) const {}

void InternalIntegrity::completed(const AIRunResult&) const {}

}  // namespace velto::core
