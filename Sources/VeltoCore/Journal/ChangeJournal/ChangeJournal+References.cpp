#include <cerrno>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixupsFolder = "fixups";

// A pair's path as the fix-up worker matches it: relative to the library when it lies
// inside it, else absolute.
std::string libraryPath(const std::string& standardized, const storage::LibraryRoot& root) {
    if (auto relative = root.relative(fs::path(standardized))) return relative->string();
    return standardized;
}

// The ticket as it is first filed; the fix-up worker adds its own keys as it advances it.
std::string ticketText(const ChangeRecord& record, const storage::LibraryRoot& root,
                       const fs::path& storeRoot) {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::closingBracket, [&](auto& json) {
        json.beginObject();
        json.key("candidates");
        json.null();
        json.key("createdAt");
        PlanJson::writeTime(json, record.createdAt);
        json.key("pairs");
        json.beginArray();
        for (const ChangeRecord::Fixup& fixup : record.fixups) {
            const std::string oldPath = storage::PathAlias::standardized(fixup.oldPath);
            const std::string newPath = storage::PathAlias::standardized(fixup.newPath);
            const fs::path internal =
                storeRoot / fixup.uuid.toString(base::Uuid::LetterCase::lower);
            json.beginObject();
            json.key("newAbsolute");
            json.beginArray();
            json.string(newPath);
            json.endArray();
            json.key("newPath");
            json.string(libraryPath(newPath, root));
            json.key("oldAbsolute");
            json.beginArray();
            json.string(oldPath);
            json.endArray();
            json.key("oldPath");
            json.string(libraryPath(oldPath, root));
            json.key("scopes");
            json.beginArray();
            json.string(newPath);
            json.string(storage::PathAlias::standardized(internal));
            json.endArray();
            json.key("uuid");
            json.string(fixup.uuid.uuidString());
            json.endObject();
        }
        json.endArray();
        json.key("recordID");
        json.string(record.id.uuidString());
        json.key("status");
        json.string("pending");
        json.endObject();
    });
}

}  // namespace

ReferenceMaintenance ChangeJournal::referenceMaintenance(Held&) {
    return ReferenceMaintenance(references_, location() / kFixupsFolder);
}

void ChangeJournal::writeFixups(Held& held, const ChangeRecord& record) {
    if (record.status != ChangeRecord::Status::completed || record.fixups.empty()) return;

    const storage::StorageEnvironment& environment = paths_.store.environment();
    storage::FileSystem& files = *environment.fileSystem;
    const JournalFile file(JournalFile::standardEnvironment(environment.fileSystem));
    const fs::path folder = location() / kFixupsFolder;
    const fs::path ticket = folder / LegacyRecordCodec::fileName(record.id);
    JournalPaths::noLinks(files, ticket);
    file.createDirectory(folder);

    // A ticket already filed (by an earlier attempt to finish this record) may have been
    // advanced by the fix-up worker since; it is never written over.
    if (JournalItem::at(ticket, files, JournalItem::Access::status).exists()) return;
    file.checkWritable(ticket);
    const std::string text = ticketText(record, paths_.root, paths_.store.root());
    const fs::path staging = folder / (".velto-" + base::Uuid::random().uuidString() + ".tmp");
    file.write(text, staging, JournalFile::Durability::full);
    try {
        file.move(staging, ticket);
    } catch (const JournalError& error) {
        const bool filedMeanwhile =
            error.kind() == JournalError::Kind::io && error.errorNumber() == EEXIST;
        try {
            storage::AtomicFile(file.environment()).remove(staging, storage::Durability::full);
        } catch (const std::exception&) {
            // The staging file is no ticket and never listed; the failure that matters is
            // the one thrown below.
            if (filedMeanwhile) throw;
        }
        if (!filedMeanwhile) throw;
        return;
    }

    // A library move's tickets wait for the worker's next pass over the moved library.
    if (!record.libraryMove) held.runAfter(onFixupsQueued_);
}

}  // namespace velto::core
