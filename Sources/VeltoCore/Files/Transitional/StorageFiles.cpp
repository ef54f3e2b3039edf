#include "VeltoCore/Files/Transitional/StorageFiles.hpp"

#include <memory>

#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;

// What a visible write asks of the folders it makes: nothing.
class NothingSynced final : public storage::SyncRecorder {
public:
    storage::SyncAnswer requested(const fs::path&, const storage::SyncRequest&) override {
        return storage::SyncAnswer::dedicated;
    }
};

// Runs `body`, translating storage failures into core errors about `at`.
template <class F>
decltype(auto) translated(const fs::path& at, F&& body) {
    try {
        return body();
    } catch (const StorageError& error) {
        throwCoreError(error, at);
    }
}

}  // namespace

StorageFiles::StorageFiles(storage::StorageEnvironment environment)
    : environment_(std::move(environment)) {}

void StorageFiles::createDirectory(const fs::path& folder) const {
    translated(folder, [&] { storage::Directories(environment_).create(folder); });
}

void StorageFiles::writeVisible(std::string_view bytes, const fs::path& to) const {
    try {
        storage::Writability::check(*environment_.fileSystem, to);
        storage::Directories(
            storage::StorageEnvironment(storage::StorageEnvironment::SyncPolicy::recordOnly(
                                            std::make_shared<NothingSynced>()),
                                        environment_.now, environment_.fileSystem))
            .create(to.parent_path());
        storage::AtomicFile(environment_)
            .write(bytes, to, storage::Durability::visible, storage::CreationMode::systemDefault(),
                   storage::Staging::unique());
    } catch (const StorageError& error) {
        throw editorWriteError(error, to);
    }
}

void StorageFiles::syncDirectory(const fs::path& folder) const {
    translated(folder, [&] { storage::DirectorySync(environment_).sync(folder); });
}

void StorageFiles::move(const fs::path& from, const fs::path& to) const {
    translated(to, [&] { storage::AtomicFile(environment_).rename(from, to); });
}

void StorageFiles::replace(const fs::path& from, const fs::path& to,
                           std::uint16_t permissions) const {
    requireNoSymlinks(*environment_.fileSystem, from);
    requireNoSymlinks(*environment_.fileSystem, to);
    translated(to, [&] {
        storage::Writability::check(*environment_.fileSystem, to);
        storage::Directories(environment_).create(to.parent_path());
        storage::AtomicFile(environment_)
            .replace(from, to, storage::Durability::full, storage::CreationMode::exact(permissions),
                     storage::Staging::unique());
    });
}

void StorageFiles::requireNoSymlinks(storage::FileSystem& fs, const fs::path& url) {
    observeLegacyPathRead(url);
    translated(url, [&] { storage::PathGuard::requireNoSymlinks(fs, url); });
}

std::string StorageFiles::hash(storage::FileSystem& fs, const fs::path& file) {
    return translated(file, [&] { return storage::ContentHash::sha256File(fs, file); });
}

storage::FileStatus StorageFiles::attributes(storage::FileSystem& fs, const fs::path& url) {
    return translated(url, [&] { return storage::FileIdentity::stat(fs, url); });
}

}  // namespace velto::core
