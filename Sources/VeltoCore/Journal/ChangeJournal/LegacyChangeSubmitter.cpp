#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"

#include <utility>

#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

LegacyChangeSubmitter::LegacyChangeSubmitter(std::shared_ptr<ChangeJournal> journal,
                                             StepRunner::Recycle recycling)
    : journal_(std::move(journal)), recycling_(std::move(recycling)) {}

StepRunner::Recycle LegacyChangeSubmitter::recyclingFor(
    std::shared_ptr<storage::Recycler> recycler) const {
    if (recycler) return StepRunner::recycling(std::move(recycler));
    return recycling_;
}

ChangeOutcome LegacyChangeSubmitter::submit(const ChangePlan& plan,
                                            const std::optional<ChangeBasis>& basis,
                                            std::shared_ptr<storage::Recycler> recycler,
                                            const Validation& validating) {
    ChangeJournal& journal = *journal_;
    return journal
        .async([&, recycling = recyclingFor(std::move(recycler))](ChangeJournal::Held& held) {
            return journal.submitLegacy(held, plan, basis, recycling, validating);
        })
        .get();
}

PlanContext LegacyChangeSubmitter::context() const {
    const JournalPaths& paths = journal_->paths();
    return PlanContext{
        .root = paths.root,
        .layout = paths.store.layout(),
        .files = std::make_shared<storage::AtomicFile>(paths.store.environment()),
        .outdated = false,
    };
}

ChangePreparation<std::monostate> LegacyChangeSubmitter::prepareChange(const Body& body) {
    ChangeJournal& journal = *journal_;
    return journal
        .async([&](ChangeJournal::Held& held) { return journal.prepareLegacy(held, body); })
        .get();
}

}  // namespace velto::core
