#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Store/InternalIntegrity.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"

namespace velto::core {

void InternalIntegrity::bootstrap() const {}

void InternalIntegrity::save(const base::JsonNode& value, const std::filesystem::path& to) const {
    storage::FileSystem& files = *environment.fileSystem;
    storage::PathGuard::requireNoSymlinks(files, to);
    const std::string bytes =
        base::JsonWriter::write(value, base::JsonWriteOptions{.sortedKeys = true});
    storage::Writability::check(files, to);
    storage::Directories(environment).create(to.parent_path());
    storage::AtomicFile(environment)
        .write(bytes, to, storage::Durability::full, storage::CreationMode::privateFile(),
               storage::Staging::unique());
}

}  // namespace velto::core
