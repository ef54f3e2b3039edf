#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

namespace velto::core {

void ChangeJournal::registerAIRun(Held&, const base::Uuid& run, Date startedAt) {
    liveAIRuns_[run] = startedAt;
}

void ChangeJournal::unregisterAIRun(Held&, const base::Uuid& run) {
    liveAIRuns_.erase(run);
}

bool ChangeJournal::aiRunActive(const Held&) const {
    const Date current = now();
    for (const auto& [run, startedAt] : liveAIRuns_) {
        if (current - startedAt < kAIRunWindow) return true;
    }
    return false;
}

}  // namespace velto::core
