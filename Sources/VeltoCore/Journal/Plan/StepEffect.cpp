#include "VeltoCore/Journal/Plan/StepEffect.hpp"

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanStep.hpp"

namespace velto::core {

StepEffect StepEffect::of(const PlanStep& step, const Resolver& resolve) {
    using Kind = PlanStep::Kind;
    switch (step.kind) {
        case Kind::move:
            if (!step.to) throw JournalError::invalidRecord("move step without a destination");
            return StepEffect{Moved{resolve(step.path), resolve(*step.to)}};
        case Kind::mkdir:
        case Kind::rmdir:
            return StepEffect{DirectoryChanged{resolve(step.path)}};
        case Kind::write:
        case Kind::marker:
        case Kind::origin: {
            std::optional<std::string> sha256;
            if (step.content) sha256 = step.content->sha256;
            return StepEffect{Wrote{resolve(step.path), std::move(sha256)}};
        }
        case Kind::trash:
        case Kind::removeTree:
            return StepEffect{Removed{resolve(step.path)}};
        case Kind::copyTree:
            if (!step.to) throw JournalError::invalidRecord("copy step without a destination");
            return StepEffect{CopiedTree{resolve(*step.to)}};
    }
    throw JournalError::invalidRecord("step of unknown kind");
}

}  // namespace velto::core
