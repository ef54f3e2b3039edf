#include "VeltoCore/Store/StoreFiles.hpp"

#include <cerrno>

#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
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

std::optional<std::string> StoreFiles::read(const std::filesystem::path& url) const {
    // Far above any settings or record file the package keeps.
    constexpr std::size_t limit = std::size_t{64} << 20;
    try {
        return storage::readAll(*environment_.fileSystem, url, limit);
    } catch (const storage::StorageError& error) {
        if (error.kind() == storage::StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR)) {
            return std::nullopt;
        }
        throw BubbleStoreError::io(url, std::current_exception());
    }
}

}  // namespace velto::core
