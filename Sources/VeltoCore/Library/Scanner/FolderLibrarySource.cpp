#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

FolderLibrarySource::FolderLibrarySource(fs::path rootURL, Options options,
                                         std::shared_ptr<BubbleStore> store)
    : FolderLibrarySource(std::move(rootURL), options, store, {}, store.get()) {}

std::shared_ptr<FolderLibrarySource> FolderLibrarySource::borrowing(
    fs::path rootURL, Options options, const std::shared_ptr<BubbleStore>& store) {
    return std::shared_ptr<FolderLibrarySource>(
        new FolderLibrarySource(std::move(rootURL), options, nullptr, store, store.get()));
}

FolderLibrarySource::FolderLibrarySource(fs::path rootURL, Options options,
                                         std::shared_ptr<BubbleStore> retained,
                                         std::weak_ptr<BubbleStore> borrowed,
                                         const BubbleStore* store)
    : rootURL_(std::move(rootURL)),
      options_(options),
      retainedStore_(std::move(retained)),
      borrowedStore_(std::move(borrowed)) {
    if (store != nullptr) {
        gate_ = store->gate();
        storeRoot_ = store->layout().internalRoot;
    }
}

LibraryTree FolderLibrarySource::scan(const fs::path& root, int depth) const {
    std::shared_ptr<BubbleStore> store = this->store();
    if (!store) throw LibraryError::rootNotFound(rootURL_);
    OwnedLease held = gate_->hold(kScanLabel);
    std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    auto task = base::Task<LibraryTree>::detached([store = std::move(store), root, depth,
                                                   held = std::move(held),
                                                   exclusive = std::move(exclusive)]() mutable {
        // The scan's reference goes back on every way out, so the caller's lease is left
        // as it was and a lease of our own ends.
        detail::EntryEnd end(held);
        return LibraryExclusive::withCurrent(exclusive, [&] {
            return LibraryLease::withCurrent(held.handle(), [&] {
                if (base::TaskBase::isCancelled()) throw base::CancellationError();
                return store->scan(root, depth);
            });
        });
    });
    const std::stop_callback forward(base::TaskBase::currentStopToken(),
                                     [&task] { task.cancel(); });
    return task.get();
}

LibraryTree FolderLibrarySource::readTree() {
    if (!store()) throw LibraryError::rootNotFound(rootURL_);
    const fs::path root(storage::PathAlias::standardized(rootURL_));
    return gate_->withEntry(kScanLabel, [&] { return scan(root, options_.maxTransparentDepth); });
}

std::vector<fs::path> FolderLibrarySource::storageDirectories() const {
    return {storeRoot_, storeRoot_.parent_path() / "libraries"};
}

}  // namespace velto::core
