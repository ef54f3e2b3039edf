#pragma once

// How a change is submitted and what it reports to whoever submitted it. Still to come: the
// archived-change notices.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Errors/QuotableError.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/Journal/Plan/StepStatus.hpp"
#include "VeltoCore/Library/ScanRepairing.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/Recycler.hpp"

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

// What a caller saw when it composed a plan. A submission whose basis no longer holds is
// refused before anything is written.
struct ChangeBasis {
    // The journal the caller planned against.
    LibraryGeneration generation;
    // Every file the plan depends on, with the SHA-256 of its content as it was then, or
    // none when the file must not exist.
    std::map<std::filesystem::path, std::optional<std::string>> fingerprints;
};

// What a preparation produced: the body's value, the outcome of the plan it returned, and
// whether any change was recorded meanwhile (by that plan or by the scan's repairs).
template <class Value>
struct ChangePreparation {
    Value value;
    std::optional<ChangeOutcome> outcome;
    bool changed = false;
};

// Runs ready plans on a library's journal.
class ChangeSubmitting {
public:
    // The caller's check of the finished change, before it is archived; what it throws is a
    // failed final check.
    using Validation = std::function<void(const ChangeOutcome&)>;

    virtual ~ChangeSubmitting() = default;

    // Runs `plan` and answers what it did. With a `basis`, the plan runs only if the
    // journal and the files it names are still as the caller saw them. `recycler` (none:
    // the submitter's own trash) receives the items of trash steps.
    virtual ChangeOutcome submit(const ChangePlan& plan, const std::optional<ChangeBasis>& basis,
                                 std::shared_ptr<storage::Recycler> recycler,
                                 const Validation& validating) = 0;
};

// A submitter that also lets a caller look at the library, with its scan's findings
// repaired as they are met, before it decides on the plan to run.
class ChangePreparing : public ChangeSubmitting {
public:
    // A preparation with its value already taken out: the plan to run, or none.
    using Body = std::function<std::optional<ChangePlan>(ScanRepairing&)>;

    // Where plans for this submitter are built.
    virtual PlanContext context() const = 0;

    // Runs `body` with the scan repairer, then the plan it returns. `body` answers a pair of
    // its value and an optional plan; it runs while the journal is held, so it must not call
    // the journal itself.
    template <class F, class Result = std::invoke_result_t<F&, ScanRepairing&>,
              class Value = typename Result::first_type>
    ChangePreparation<Value> prepare(F&& body) {
        std::optional<Value> value;
        ChangePreparation<std::monostate> prepared =
            prepareChange([&](ScanRepairing& repairs) -> std::optional<ChangePlan> {
                Result result = std::invoke(body, repairs);
                value.emplace(std::move(result.first));
                return std::move(result.second);
            });
        if (!value) throw std::logic_error("a preparation ended without running its body");
        return {std::move(*value), std::move(prepared.outcome), prepared.changed};
    }

    // `prepare` for a body whose value was taken out.
    virtual ChangePreparation<std::monostate> prepareChange(const Body& body) = 0;
};

}  // namespace velto::core
