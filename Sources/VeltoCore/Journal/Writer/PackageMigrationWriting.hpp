#pragma once

// The writer on which the internal data package runs the change that moves older data into
// it, and what that writer is made from.

#include <filesystem>
#include <functional>
#include <memory>

#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"
#include "VeltoCore/Journal/Writer/FaultObserver.hpp"
#include "VeltoStorage/Files/Recycler.hpp"

namespace velto::core {

struct PackageMigrationWriterRequest {
    // The library root whose journal the writer uses.
    std::filesystem::path root;
    // The internal root whose package holds that journal.
    std::filesystem::path internalRoot;
    // The format check of the package being prepared, run when the writer's journal opens
    // for writing; what it throws keeps the journal closed.
    std::function<void()> gate;
    // Told of the fault points the writer reaches; none in the application.
    std::shared_ptr<FaultObserver> faults;
};

// Calls block the caller; one writer serves one preparation at a time.
class PackageMigrationWriting {
public:
    virtual ~PackageMigrationWriting() = default;

    // Opens the journal for writing (once, until `close`) and finishes or settles what an
    // earlier run left unfinished in it.
    virtual void recover() = 0;
    // Runs `plan` as one change and answers its outcome. `recycler` (none: the writer's own
    // refusal) receives the items of trash steps; `validating` sees the finished change
    // before it is archived. A failure leaves the change's record to the next `recover`.
    virtual ChangeOutcome execute(const ChangePlan& plan,
                                  std::shared_ptr<storage::Recycler> recycler,
                                  const ChangeSubmitting::Validation& validating) = 0;
    // Lets go of the journal; the next call opens it anew.
    virtual void close() noexcept = 0;
};

}  // namespace velto::core
