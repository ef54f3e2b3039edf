#include <mutex>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

// Far above any record: two fingerprints, a path and a few short texts.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

void writeSide(base::JsonWriter& writer, const std::optional<InternalFingerprint>& side) {
    if (side) {
        side->encode(writer);
    } else {
        writer.null();
    }
}

std::optional<std::string> hashOf(const std::optional<InternalFingerprint>& side) {
    if (!side) return std::nullopt;
    return side->sha256;
}

}  // namespace

std::string InternalIntegrity::tamperID(const base::Uuid& bubble, std::string_view relative,
                                        const std::optional<InternalFingerprint>& before,
                                        const std::optional<InternalFingerprint>& after) {
    base::JsonWriter writer(PlanJson::writeOptions());
    writer.beginArray();
    writeSide(writer, before);
    writeSide(writer, after);
    writer.endArray();
    std::string input = bubble.uuidString();
    input += relative;
    input += writer.take();
    return storage::ContentHash::sha256(input);
}

std::vector<InternalTamper> InternalIntegrity::check(const base::Uuid& bubble,
                                                     const fs::path& diagnostics,
                                                     PlanTime now) const {
    return gate->withEntry("check", [&] {
        const std::lock_guard held(lock());
        const auto accepted = baselines(bubble);
        const auto current = entries(bubble);
        std::map<std::string,
                 std::pair<std::optional<InternalFingerprint>, std::optional<InternalFingerprint>>>
            sides;
        for (const auto& [path, baseline] : accepted)
            sides[path].first = baseline.fingerprint;
        for (const auto& [path, entry] : current)
            sides[path].second = InternalFingerprint::from(entry);

        std::vector<InternalTamper> found;
        for (const auto& [path, pair] : sides) {
            const auto& [before, after] = pair;
            if (before == after) continue;
            InternalTamper tamper;
            tamper.id = tamperID(bubble, path, before, after);
            tamper.bubble = bubble;
            tamper.file = path;
            tamper.detectedAt = now;
            tamper.beforeHash = hashOf(before);
            tamper.afterHash = hashOf(after);
            tamper.historyPath = "tamper-" + tamper.id;
            tamper.before = before;
            tamper.after = after;
            if (recordTamper(tamper, diagnostics)) found.push_back(std::move(tamper));
        }
        return found;
    });
}

bool InternalIntegrity::recordTamper(const InternalTamper& tamper,
                                     const fs::path& diagnostics) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path folder = layout.file(tamper.bubble, "history/" + tamper.historyPath);
    const fs::path record = folder / "record.json";
    const fs::path copy = diagnostics / (tamper.historyPath + ".json");
    StorageFiles::requireNoSymlinks(files, record);
    StorageFiles::requireNoSymlinks(files, copy);
    if (storage::FileIdentity::exists(files, copy)) return false;

    const auto& before = tamper.before;
    if (before && before->kind == InternalFingerprint::Kind::file && before->sha256) {
        const fs::path stored = object(*before->sha256);
        StorageFiles::requireNoSymlinks(files, stored);
        if (StorageFiles::hash(files, stored) != *before->sha256)
            throw JournalError::conflict(stored);
        const fs::path version = folder / "before";
        StorageFiles::requireNoSymlinks(files, version);
        StorageFiles(environment).createDirectory(folder);
        copyBeforeVersion(*before->sha256, version, before->permissions);
    }

    if (!storage::FileIdentity::exists(files, record)) save(tamper, record, environment);

    std::string bytes;
    try {
        bytes = storage::readAll(files, record, kRecordLimit);
    } catch (const StorageError& error) {
        throwCoreError(error, record);
    }
    try {
        storage::Writability::check(files, copy);
        storage::Directories(environment).create(copy.parent_path());
        storage::AtomicFile(environment)
            .write(bytes, copy, storage::Durability::full, storage::CreationMode::privateFile(),
                   storage::Staging::unique());
    } catch (const StorageError& error) {
        throwCoreError(error, copy);
    }
    return true;
}

void InternalIntegrity::copyBeforeVersion(const std::string& hash, const fs::path& before,
                                          std::uint16_t permissions) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path stored = object(hash);
    try {
        // One descriptor is hashed and copied at once, so "before" holds exactly the bytes
        // that were verified, even if the object is replaced after it was hashed above.
        const storage::UniqueFd source(files,
                                       storage::FileStream::openRegularForReading(files, stored));
        storage::Writability::check(files, before);
        const storage::FileStream stream = storage::FileStream::over(environment.fileSystem);
        storage::StagedWrite(environment)
            .run(before, storage::Staging::unique(), storage::CreationMode::exact(permissions),
                 storage::Durability::full, nullptr, [&](int fd, bool) {
                     if (stream.consume(source.get(), stored, fd, before) != hash)
                         throw JournalError::conflict(stored);
                 });
    } catch (const StorageError& error) {
        throwCoreError(error, before);
    }
}

}  // namespace velto::core
