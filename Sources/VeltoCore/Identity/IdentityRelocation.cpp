#include "VeltoCore/Identity/IdentityRelocation.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Base64.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

bool hasParentComponent(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The content hash of the file, or nothing when no file is there.
std::optional<std::string> presentHash(storage::FileSystem& fileSystem, const fs::path& file) {
    try {
        return storage::ContentHash::sha256File(fileSystem, file);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR)) {
            return std::nullopt;
        }
        throwCoreError(error, file);
    }
}

}  // namespace

void IdentityRelocation::Edit::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("relative");
    writer.string(relative);
    writer.key("before");
    writer.string(before);
    writer.key("data");
    writer.string(base::Base64::encode(data));
    writer.key("permissions");
    writer.number(permissions);
    if (remove) {
        writer.key("remove");
        writer.boolean(*remove);
    }
    writer.endObject();
}

IdentityRelocation::Edit IdentityRelocation::Edit::decode(const PlanJsonValue& value) {
    Edit edit;
    edit.relative = value.required("relative").string();
    edit.before = value.required("before").string();
    const std::vector<std::uint8_t> data = value.required("data").base64();
    edit.data.assign(data.begin(), data.end());
    edit.permissions = value.required("permissions").uint16();
    if (auto remove = value.optional("remove")) edit.remove = remove->boolean();
    return edit;
}

std::string IdentityRelocation::Edit::json() const {
    base::JsonWriter writer(base::JsonWriteOptions{.escapeSlashes = true});
    encode(writer);
    return writer.take();
}

fs::path IdentityRelocation::Edit::file(const fs::path& folder,
                                        storage::FileSystem& fileSystem) const {
    if (relative.empty() || relative.front() == '/' || hasParentComponent(relative)) {
        throw JournalError::invalidRecord("relocation edit path \"" + relative + "\"");
    }
    const fs::path url(storage::PathAlias::standardized((folder / relative).native()));
    // Standardising drops "." and empty components, so a path written with them no longer
    // reads back as it was written.
    const auto below = storage::PathAlias::relative(url, folder);
    if (!below || below->string() != relative) {
        throw JournalError::invalidRecord("relocation edit path \"" + relative + "\"");
    }
    StorageFiles::requireNoSymlinks(fileSystem, url);
    return url;
}

void IdentityRelocation::Edit::apply(const fs::path& folder,
                                     const storage::StorageEnvironment& environment) const {
    storage::FileSystem& fileSystem = *environment.fileSystem;
    const fs::path url = file(folder, fileSystem);

    if (!removes()) {
        const std::string present = StorageFiles::hash(fileSystem, url);
        if (present == storage::ContentHash::sha256(data)) return;
        if (present != before) throw JournalError::conflict(url);
        try {
            storage::Writability::check(fileSystem, url);
            storage::Directories(environment).create(url.parent_path());
            storage::AtomicFile(environment)
                .write(data, url, storage::Durability::full,
                       storage::CreationMode::exact(permissions), storage::Staging::unique());
        } catch (const StorageError& error) {
            throwCoreError(error, url);
        }
        return;
    }

    const std::optional<std::string> present = presentHash(fileSystem, url);
    if (!present) return;
    if (*present != before) throw JournalError::conflict(url);
    try {
        storage::AtomicFile(environment).remove(url, storage::Durability::visible);
    } catch (const StorageError& error) {
        throwCoreError(error, url);
    }
    StorageFiles(environment).syncDirectory(url.parent_path());
}

}  // namespace velto::core
