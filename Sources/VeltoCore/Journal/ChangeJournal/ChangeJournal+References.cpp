#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFixupsFolder = "fixups";

}  // namespace

ReferenceMaintenance ChangeJournal::referenceMaintenance(Held&) {
    return ReferenceMaintenance(references_, location() / kFixupsFolder);
}

void ChangeJournal::referenceEvents(Held&, const std::vector<LibraryFileEvent>& events,
                                    const LibraryTree& tree) noexcept {
    try {
        references_.load();
        references_.update(events, tree);
    } catch (const std::exception& error) {
        references_.record(error);
    } catch (...) {
    }
}

void ChangeJournal::writeFixups(Held& held, const ChangeRecord& record) {
    if (record.status != ChangeRecord::Status::completed || record.fixups.empty()) return;

    const storage::StorageEnvironment& environment = paths_.store.environment();
    storage::FileSystem& files = *environment.fileSystem;
    const JournalFile file(JournalFile::standardEnvironment(environment.fileSystem));
    const fs::path folder = location() / kFixupsFolder;
    JournalPaths::noLinks(files, folder / LegacyRecordCodec::fileName(record.id));
    file.createDirectory(folder);

    std::vector<PathFixupTicket::Move> moves;
    moves.reserve(record.fixups.size());
    for (const ChangeRecord::Fixup& fixup : record.fixups)
        moves.push_back({fixup.uuid, fixup.oldPath, fixup.newPath});
    const fs::path store = paths_.store.root();
    const bool filed = PathFixupTicket::create(
        record.id, record.createdAt, moves, paths_.root.url(),
        [&](const base::Uuid& uuid) { return store / uuid.lowercaseString(); }, folder,
        storage::AtomicFile(file.environment()));

    // A library move's tickets wait for the worker's next pass over the moved library.
    if (filed && !record.libraryMove) held.runAfter(onFixupsQueued_);
}

}  // namespace velto::core
