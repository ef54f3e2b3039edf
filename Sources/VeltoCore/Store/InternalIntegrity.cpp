#include "VeltoCore/Store/InternalIntegrity.hpp"

namespace velto::core {

void InternalIntegrity::completed(const StepEffect&) const {}

}  // namespace velto::core
