#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"

namespace velto::core {

// How the Bubble store runs plans on a library's journal. A plain value, copied freely; its
// work runs on the journal's own queue, with the caller's task context (its library lease
// included), and the caller waits for it.
class LegacyChangeSubmitter final : public ChangePreparing {
public:
    // `recycling` trashes the items of a submission that brings no recycler of its own;
    // empty: the journal's own trash. It may be called from any thread.
    explicit LegacyChangeSubmitter(std::shared_ptr<ChangeJournal> journal,
                                   StepRunner::Recycle recycling = {});

    const std::shared_ptr<ChangeJournal>& journal() const { return journal_; }
    const StepRunner::Recycle& recycling() const { return recycling_; }

    // The trash of a submission: `recycler` when given, else this submitter's own (which may
    // be empty).
    StepRunner::Recycle recyclingFor(std::shared_ptr<storage::Recycler> recycler) const;

    ChangeOutcome submit(const ChangePlan& plan, const std::optional<ChangeBasis>& basis,
                         std::shared_ptr<storage::Recycler> recycler,
                         const Validation& validating) override;
    // The library root, store layout and atomic files of the journal.
    PlanContext context() const override;
    ChangePreparation<std::monostate> prepareChange(const Body& body) override;

private:
    std::shared_ptr<ChangeJournal> journal_;
    StepRunner::Recycle recycling_;
};

}  // namespace velto::core
