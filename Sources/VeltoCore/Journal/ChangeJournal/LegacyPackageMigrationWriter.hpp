#pragma once

// The package migration's writer over a record journal of its own. Still to come: the rest of
// the writer's part (this runs plans on the journal, no more).
//
// The journal belongs to the request's library root; its folder is "journal" in that root's
// storage folder inside the package of the request's internal root, so the writer's records
// lie apart from every library's own journal. The writer has its own library gate.

#include <memory>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Writer/PackageMigrationWriting.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LegacyPackageMigrationWriter final : public PackageMigrationWriting {
public:
    // Creates the package folder of the internal root (and the folders above it) when
    // missing, and opens the library root and that package as trusted roots. Core errors for
    // a folder that cannot be made or opened; nothing of the journal is read yet.
    LegacyPackageMigrationWriter(PackageMigrationWriterRequest request,
                                 storage::StorageEnvironment environment);

    // Unless the journal is open already: takes its writer lock, runs the request's gate,
    // then recovers the records an earlier run left. On a failure the lock is let go and the
    // next call starts over.
    void recover() override;
    // Opens the journal as `recover` does, then runs `plan` as one change record inside the
    // gate's "execute" entry. Trash steps go to `recycler`; without one they are refused.
    ChangeOutcome execute(const ChangePlan& plan, std::shared_ptr<storage::Recycler> recycler,
                          const ChangeSubmitting::Validation& validating) override;
    // Lets go of the writer lock and forgets that the journal was opened.
    void close() noexcept override;

    const PackageMigrationWriterRequest& request() const { return request_; }
    // The journal the plans run on; for tests that watch its hook points.
    const std::shared_ptr<ChangeJournal>& journal() const { return journal_; }

private:
    void open(ChangeJournal::Held& held);

    PackageMigrationWriterRequest request_;
    std::shared_ptr<ChangeJournal> journal_;
};

}  // namespace velto::core
