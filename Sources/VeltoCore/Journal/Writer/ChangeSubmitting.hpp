#pragma once

// What a change reports to whoever submitted it. Still to come: the basis a change is
// composed on, the archived-change notices and the submission interface that both journals
// serve.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Errors/QuotableError.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

// The identity of one change journal object. A plan prepared against one generation is
// refused by another, so a journal made anew for the same library never runs a plan meant
// for its predecessor.
struct LibraryGeneration {
    base::Uuid value;
    friend bool operator==(const LibraryGeneration&, const LibraryGeneration&) = default;
};

// What a finished change did, as its submitter learns it.
struct ChangeOutcome {
    base::Uuid id;
    std::int64_t sequence = 0;
    EndStatus status = EndStatus::completed;
    // Some step was planned anew because its item had moved.
    bool replanned = false;
    // The Bubbles the change concerned.
    std::vector<base::Uuid> subjects;
    PlanTime finishedAt;
    // How the change was settled after it stopped, when it did.
    std::optional<ChangeResolution> resolution;
    // One per step, in step order.
    std::vector<StepEffect> effects;
};

// A change that stopped before it completed, or whose closing record was not saved. The
// message is the whole text the user sees; whoever shows it adds nothing, so an error that
// wraps this one shows it unchanged.
class ChangeInterruption : public QuotableError {
public:
    explicit ChangeInterruption(std::string message)
        : QuotableError(message), message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    std::string userMessage() const override { return message_; }

    friend bool operator==(const ChangeInterruption& a, const ChangeInterruption& b) {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
};

}  // namespace velto::core
