#include "VeltoCore/References/ReferenceMaintenance.hpp"

namespace velto::core {

// The index collects no alias rewrites yet, so there is never work to queue; those it will
// collect stay with it until then.
void ReferenceMaintenance::queueAliasWrites() {}

}  // namespace velto::core
