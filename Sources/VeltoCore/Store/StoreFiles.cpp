#include "VeltoCore/Store/StoreFiles.hpp"

#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

StoreFiles::StoreFiles(StoreLayout layout, storage::StorageEnvironment environment,
                       std::shared_ptr<const storage::TrustedRoot> package)
    : layout_(std::move(layout)),
      root_(layout_.bubbles()),
      environment_(std::move(environment)),
      package_(std::move(package)) {}

StoreFiles StoreFiles::open(StoreLayout layout, storage::StorageEnvironment environment) {
    const std::filesystem::path package = layout.package();
    std::shared_ptr<const storage::TrustedRoot> trusted;
    try {
        trusted = storage::PathGuard::openRoot(environment.fileSystem, package);
    } catch (const storage::StorageError&) {
        throw BubbleStoreError::io(package, std::current_exception());
    }
    return StoreFiles(std::move(layout), std::move(environment), std::move(trusted));
}

}  // namespace velto::core
