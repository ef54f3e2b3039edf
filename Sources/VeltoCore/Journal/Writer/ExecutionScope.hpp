#pragma once

// The writer run that the plan-journal writer hands to the bodies it runs. Still to grow: the
// writer itself, with its admission, recovery and pruning behind these calls.

#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"

namespace velto::core {

class ExecutionScope {
public:
    virtual ~ExecutionScope() = default;

    // Settles stopped records, then admits, runs and finishes `plan` as one journaled change;
    // throws the writer's errors.
    virtual ChangeOutcome execute(const ChangePlan& plan) = 0;
    // While a batch is open, finishing a change does not prune the journal.
    virtual void beginBatch() = 0;
    // Closes the batch and prunes the journal once, at the writer clock's present time.
    virtual void endBatch() = 0;
};

}  // namespace velto::core
