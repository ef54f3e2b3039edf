#include <stdexcept>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

namespace velto::core {

// Still to come: the road of a change from its record to its archive.
ChangeRecord ChangeJournal::executeRecord(Held&, const base::Uuid&, ChangeKind,
                                          StepRunner::Recycle, const Validating&,
                                          const Prepare&) {
    throw std::logic_error("executing a change is not built yet");
}

}  // namespace velto::core
