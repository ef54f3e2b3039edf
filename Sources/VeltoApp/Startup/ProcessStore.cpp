#include "VeltoApp/Startup/ProcessStore.hpp"

#include <utility>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"

namespace velto::app::ProcessStore {

std::shared_ptr<core::BubbleStore> make(std::shared_ptr<storage::FileSystem> fileSystem) {
    storage::StorageEnvironment environment =
        core::LegacyStorageEnvironment::with(std::move(fileSystem));
    core::StoreLayout layout{core::BubbleStore::defaultRoot()};
    std::shared_ptr<core::LibraryGate> gate = core::LibraryGate::create();
    auto integrity = std::make_shared<core::InternalIntegrity>(layout, gate, environment);
    return core::BubbleStore::make({
        .layout = std::move(layout),
        .environment = std::move(environment),
        .gate = std::move(gate),
        .integrity = std::move(integrity),
        .trashRoots = {},
        .recycle = [](const std::filesystem::path& url) -> std::filesystem::path {
            throw base::Error("no trash is set up for this store: " + url.native());
        },
    });
}

}  // namespace velto::app::ProcessStore
