#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace {

constexpr const char* kSchemaField = "changelog.schema";

}  // namespace

std::string LegacyRecordCodec::fileName(const base::Uuid& id) {
    return id.uuidString() + ".json";
}

std::filesystem::path LegacyRecordCodec::checkpointURL(const std::filesystem::path& recordURL) {
    std::filesystem::path url = recordURL;
    url += checkpointSuffix;
    return url;
}

std::string LegacyRecordCodec::encode(const ChangeRecord& record) {
    return PlanJson::encode(record);
}

ChangeRecord LegacyRecordCodec::decode(
    std::string_view bytes, const std::filesystem::path& url,
    const std::function<std::optional<std::string>()>& companion) {
    base::JsonNode tree = PlanJson::parse(bytes);
    PlanJsonValue root(tree);
    // A newer format may add keys or names this version cannot read: its schema decides
    // before the rest is read, so such a record is never taken for a damaged one.
    const std::int64_t schema = root.required("schema").int64();
    if (schema > newestSchema) {
        throw PackageFormatError::requiresNewerApp(url, kSchemaField, schema, newestSchema);
    }
    ChangeRecord record = ChangeRecord::decode(root);
    if (takesCheckpoint(record)) {
        if (std::optional<std::string> text = companion()) {
            record = MigrationCheckpoint::decode(*text).applying(record);
        }
    }
    validate(record, url.filename().native());
    return record;
}

bool LegacyRecordCodec::takesCheckpoint(const ChangeRecord& stored) {
    return stored.migrationCheckpoint == true && (stored.status == ChangeRecord::Status::intent ||
                                                  stored.status == ChangeRecord::Status::running);
}

void LegacyRecordCodec::validate(const ChangeRecord& record, std::string_view fileName) {
    if (fileName != LegacyRecordCodec::fileName(record.id)) {
        throw JournalError::invalidRecord("record file named for another id");
    }
    if (record.schema != 1 && !(record.schema == 2 && record.migrationCheckpoint == true)) {
        throw JournalError::invalidRecord("record schema");
    }
    const auto count = static_cast<std::int64_t>(record.steps.size());
    if (record.cursor < 0 || record.cursor > count) {
        throw JournalError::invalidRecord("record cursor");
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (record.steps[static_cast<std::size_t>(i)].index != i) {
            throw JournalError::invalidRecord("step index out of order");
        }
    }
    if (record.rollbackCursor && (*record.rollbackCursor < -1 || *record.rollbackCursor >= count)) {
        throw JournalError::invalidRecord("record rollback cursor");
    }
}

std::filesystem::path LegacyRecordCodec::blobURL(std::string_view key,
                                                 const std::filesystem::path& journal) {
    if (!storage::ContentHash::isDigest(key)) throw JournalError::invalidRecord("blob key");
    return journal / blobFolderName / key;
}

const std::vector<std::uint8_t>* LegacyRecordCodec::inlineBytes(const JournalContent& content) {
    if (content.bytes && content.blob) {
        throw JournalError::invalidRecord("content both inline and in a blob");
    }
    if (!content.bytes && !content.blob) throw JournalError::invalidRecord("content without bytes");
    return content.bytes ? &*content.bytes : nullptr;
}

void LegacyRecordCodec::checkDigest(const JournalContent& content, std::string_view digest) {
    if (digest != content.sha256) throw JournalError::invalidRecord("content digest mismatch");
}

}  // namespace velto::core
