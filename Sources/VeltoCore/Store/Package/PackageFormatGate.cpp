#include "VeltoCore/Store/Package/PackageFormatGate.hpp"

#include <cerrno>
#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

constexpr const char* kSchema = "schema";
constexpr const char* kMinimumWriter = "minimumWriter";
constexpr const char* kVersion = "version";
constexpr const char* kMigrationVersionField = "migration.version";

// A marker is a few dozen bytes; anything near this size is no marker of ours.
constexpr std::size_t kMarkerLimit = std::size_t{1} << 20;

// The bytes of a marker file; a file too large to be a marker is damaged.
std::string readMarker(storage::FileSystem& fs, const fs::path& file) {
    try {
        return storage::readAll(fs, file, kMarkerLimit);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == EFBIG) {
            throw PackageFormatError::damagedFile(file);
        }
        throwCoreError(error, file);
    }
}

// The marker's top-level object; what is not one is a damaged `file`.
base::JsonNode objectOf(std::string_view bytes, const fs::path& file) {
    base::JsonNode node;
    try {
        node = base::JsonReader::parse(bytes, base::JsonReadOptions{.maxBytes = kMarkerLimit});
    } catch (const base::JsonError&) {
        throw PackageFormatError::damagedFile(file);
    }
    if (!node.isObject()) throw PackageFormatError::damagedFile(file);
    return node;
}

// The required integer member `key`: a JSON number whose value is a whole number that fits
// (1.0 and 1e0 are 1); anything else makes `file` damaged.
std::int64_t integerOf(const base::JsonNode& object, std::string_view key, const fs::path& file) {
    const base::JsonNode* value = object.find(key);
    if (value == nullptr || !value->isNumber()) throw PackageFormatError::damagedFile(file);
    const std::optional<std::int64_t> integer = value->asNumber().toInt64();
    if (!integer) throw PackageFormatError::damagedFile(file);
    return *integer;
}

std::string compactSorted(const base::JsonNode& value) {
    return base::JsonWriter::write(value, base::JsonWriteOptions{.sortedKeys = true});
}

}  // namespace

std::optional<storage::FileStatus> PackageFormatGate::presentStatus(storage::FileSystem& fs,
                                                                    const fs::path& url) {
    StorageFiles::requireNoSymlinks(fs, url);
    try {
        return storage::FileIdentity::stat(fs, url);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOENT) {
            return std::nullopt;
        }
        throwCoreError(error, url);
    }
}

bool PackageFormatGate::isPresent(storage::FileSystem& fs, const fs::path& url) {
    return presentStatus(fs, url).has_value();
}

std::optional<PackageFormatGate::Checked> PackageFormatGate::checkedFormat(storage::FileSystem& fs,
                                                                           const fs::path& package,
                                                                           std::int64_t writer) {
    const fs::path migrationFile = package / migrationFileName;
    if (isPresent(fs, migrationFile)) {
        const base::JsonNode migration = objectOf(readMarker(fs, migrationFile), migrationFile);
        const std::int64_t version = integerOf(migration, kVersion, migrationFile);
        if (version != supportedMigrationVersion) {
            throw PackageFormatError::requiresNewerApp(package, kMigrationVersionField, version,
                                                       supportedMigrationVersion);
        }
    }

    const fs::path formatFile = package / formatFileName;
    if (!isPresent(fs, formatFile)) return std::nullopt;
    std::string bytes = readMarker(fs, formatFile);
    const base::JsonNode format = objectOf(bytes, formatFile);

    // The schema comes first: a newer schema may give the rest another shape.
    const std::int64_t schema = integerOf(format, kSchema, formatFile);
    if (schema > supportedSchema) {
        throw PackageFormatError::requiresNewerApp(package, kSchema, schema, supportedSchema);
    }
    if (schema < supportedSchema) throw PackageFormatError::damagedFile(formatFile);

    const std::int64_t minimumWriter = integerOf(format, kMinimumWriter, formatFile);
    if (minimumWriter < lowestWriter) throw PackageFormatError::damagedFile(formatFile);
    if (minimumWriter > writer) {
        throw PackageFormatError::requiresNewerApp(package, kMinimumWriter, minimumWriter, writer);
    }
    return Checked{Format{.schema = schema, .minimumWriter = minimumWriter}, std::move(bytes)};
}

std::optional<storage::WriteReceipt> PackageFormatGate::establish(
    const fs::path& package, std::int64_t writer, const storage::StorageEnvironment& environment) {
    const std::optional<Checked> checked = checkedFormat(*environment.fileSystem, package, writer);
    if (checked && checked->format.minimumWriter == writer) return std::nullopt;

    const fs::path formatFile = package / formatFileName;
    base::JsonNode marker = base::JsonObject();
    if (checked) {
        // Keys this Velto does not know are a newer writer's business: they stay as they are.
        marker = objectOf(checked->bytes, formatFile);
    } else {
        marker.asObject().set(kSchema, base::JsonNode(supportedSchema));
    }
    marker.asObject().set(kMinimumWriter, base::JsonNode(writer));
    const std::string bytes = compactSorted(marker);

    try {
        storage::Writability::check(*environment.fileSystem, formatFile);
        storage::Directories(environment).create(package);
        return storage::AtomicFile(environment)
            .write(bytes, formatFile, storage::Durability::full,
                   storage::CreationMode::privateFile(), storage::Staging::unique());
    } catch (const StorageError& error) {
        throwCoreError(error, formatFile);
    }
}

}  // namespace velto::core
