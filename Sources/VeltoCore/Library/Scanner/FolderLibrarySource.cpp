#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"

#include <utility>

#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"

namespace velto::core {

FolderLibrarySource::FolderLibrarySource(std::filesystem::path rootURL, Options options,
                                         std::shared_ptr<LibraryGate> gate, BubbleStorage storage,
                                         storage::StorageEnvironment environment,
                                         std::shared_ptr<BubbleStore> retainedStore,
                                         std::weak_ptr<BubbleStore> borrowedStore)
    : rootURL_(std::move(rootURL)),
      options_(options),
      gate_(std::move(gate)),
      storage_(std::move(storage)),
      environment_(std::move(environment)),
      retainedStore_(std::move(retainedStore)),
      borrowedStore_(std::move(borrowedStore)) {}

LibraryTree FolderLibrarySource::scan(const std::filesystem::path& root, int depth) const {
    return gate_->withEntry("扫描库", [&] {
        FolderScanner scanner(root, depth, nullptr, {}, storage_, std::make_shared<StoreCounters>(),
                              environment_);
        return scanner.readTree();
    });
}

std::vector<std::filesystem::path> FolderLibrarySource::storageDirectories() const {
    const std::filesystem::path& store = storeRoot();
    return {store, store.parent_path() / "libraries"};
}

}  // namespace velto::core
