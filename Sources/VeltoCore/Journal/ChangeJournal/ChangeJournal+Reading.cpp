#include <cerrno>
#include <chrono>
#include <string>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("Journal");
    return instance;
}

JournalFile journalFile(const JournalPaths& paths) {
    return JournalFile(JournalFile::standardEnvironment(paths.store.environment().fileSystem));
}

// Whether reading failed because the file holds no valid record, as opposed to a file that
// could not be reached or read: only such a file is moved aside.
bool unreadableRecord(const std::exception& error) {
    if (dynamic_cast<const DecodingError*>(&error)) return true;
    const auto* journalError = dynamic_cast<const JournalError*>(&error);
    return journalError && journalError->kind() == JournalError::Kind::invalidRecord;
}

// "<stem>-<UUID>.corrupt", a fresh name each time.
std::string quarantineName(const std::string& stem) {
    return stem + "-" + base::Uuid::random().uuidString() + ".corrupt";
}

// Removes the folder `url` through its parent's descriptor (a link in its place is not a
// folder and stays), then syncs the parent.
void removeFolder(const fs::path& url, storage::FileSystem& files, const JournalFile& file) {
    auto parent = storage::DirectoryHandle::openParent(files, url);
    if (!parent) {
        if (storage::isLinkRefusal(parent.error())) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -parent.error());
    }
    const int rc = files.unlinkat(parent->fd(), parent->name().c_str(), AT_REMOVEDIR);
    if (rc < 0) throw JournalError::io(url, -rc);
    file.syncDirectory(url.parent_path());
}

// Whether something other than the stand-in of a damaged record lies at `url`: a parked
// record, or a file that cannot be read as one.
bool holdsOtherThanPlaceholder(const fs::path& url, storage::FileSystem& files) {
    if (!JournalItem::at(url, files, JournalItem::Access::status).exists()) return false;
    try {
        return !ChangeJournal::isDamagedRecordPlaceholder(LegacyRecordCodec::read(url, files));
    } catch (const std::exception& error) {
        if (unreadableRecord(error)) return true;
        throw;
    }
}

bool isEmptyFolder(const fs::path& url, storage::FileSystem& files) {
    return JournalItem::at(url, files).children().empty();
}

}  // namespace

const base::TaskLocal<std::shared_ptr<const ChangeJournal::HistoryDiagnostic>>&
ChangeJournal::historyDiagnostic() {
    static const base::TaskLocal<std::shared_ptr<const HistoryDiagnostic>> hook{nullptr};
    return hook;
}

std::optional<ChangeRecord> ChangeJournal::readHistory(Held& held, const fs::path& url) {
    return gate_->withEntry("readHistory", [&]() -> std::optional<ChangeRecord> {
        try {
            return LegacyRecordCodec::read(url, *paths_.store.environment().fileSystem);
        } catch (const std::exception& error) {
            if (!unreadableRecord(error)) throw;
            quarantineHistory(held, url, error);
            return std::nullopt;
        }
    });
}

std::optional<ChangeRecord> ChangeJournal::readRecoverable(Held& held, const fs::path& url) {
    return gate_->withEntry("readRecoverable", [&]() -> std::optional<ChangeRecord> {
        try {
            return LegacyRecordCodec::read(url, *paths_.store.environment().fileSystem);
        } catch (const std::exception& error) {
            if (!unreadableRecord(error)) throw;
            quarantineRecoverable(held, url, error);
            return std::nullopt;
        }
    });
}

void ChangeJournal::quarantineHistory(Held& held, const fs::path& url,
                                      const std::exception& error) {
    const fs::path destination = url.parent_path() / quarantineName(url.stem().string());
    journalFile(paths_).move(url, destination);
    reportHistoryDiagnostic(held, "history 记录已隔离：" + url.filename().string() + " → " +
                                      destination.filename().string() + "；" + error.what());
}

void ChangeJournal::quarantineRecoverable(Held&, const fs::path& url, const std::exception& error) {
    const std::optional<base::Uuid> id = base::Uuid::parse(url.stem().string());
    if (!id) throw JournalError::invalidRecord("an unreadable active file not named by a record");

    const PlanTime date = now();
    ChangeRecord placeholder;
    placeholder.schema = 1;
    placeholder.id = *id;
    placeholder.kind = ChangeKind::fileArea;
    placeholder.title = damagedRecordTitle;
    placeholder.initiator = ChangeInitiator::user;
    placeholder.createdAt = date;
    placeholder.updatedAt = date;
    placeholder.library.fileRoot = paths_.root.url().native();
    placeholder.status = ChangeRecord::Status::attention;
    placeholder.cursor = 0;
    placeholder.replanned = 0;
    placeholder.attention =
        ChangeAttention(*id, placeholder.title,
                        std::string(damagedRecordQuestion) + ErrorDescription::describe(error),
                        {ChangeAttentionAction::keep});

    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const JournalFile file = journalFile(paths_);
    const fs::path attention = location() / "attention";
    const fs::path target = attention / LegacyRecordCodec::fileName(*id);
    JournalPaths::noLinks(files, target);
    // Written first: should the move fail, the next recovery meets the file again and
    // repeats both steps. A record parked under the same id is never replaced by it: its
    // question still stands, and the damaged bytes are kept beside it all the same.
    if (!holdsOtherThanPlaceholder(target, files)) {
        file.write(LegacyRecordCodec::encode(placeholder), target, Durability::full);
    }
    file.move(url, attention / quarantineName(id->uuidString()));
}

void ChangeJournal::cleanupTemporaryRecords(Held&) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const JournalFile file = journalFile(paths_);
    const fs::path journal = location();
    for (const char* name : {"active", "history", "attention", "blobs"}) {
        const fs::path folder = journal / name;
        JournalPaths::noLinks(files, folder);
        const JournalItem item = JournalItem::at(folder, files);
        if (!item.exists()) continue;
        std::optional<storage::DirectoryHandle> handle;
        for (const JournalItem::Child& child : item.children()) {
            if (fs::path(child.name).extension() != ".tmp") continue;
            const fs::path entry = folder / child.name;
            JournalPaths::noLinks(files, entry);
            if (!handle) {
                auto opened = storage::DirectoryHandle::open(files, folder);
                if (!opened) {
                    if (storage::isLinkRefusal(opened.error()))
                        throw JournalError::unsafePath(folder);
                    throw JournalError::io(folder, -opened.error());
                }
                handle.emplace(std::move(*opened));
            }
            const int rc = files.unlinkat(handle->fd(), child.name.c_str(), 0);
            if (rc < 0) throw JournalError::io(entry, -rc);
        }
        file.syncDirectory(folder);
    }
}

void ChangeJournal::cleanupStaging(Held& held, const ChangeRecord& record) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const JournalFile file = journalFile(paths_);
    const std::string hidden = JournalPaths::canonical(paths_.root.url() / ".velto");
    for (const fs::path& staging : trashStagingDirectories(held, record.id)) {
        const fs::path parent = staging.parent_path();
        if (JournalItem::at(staging, files, JournalItem::Access::status).exists()) {
            paths_.checked(staging, record.subjects);
            removeEmpty(held, staging);
        } else if (JournalItem::at(parent, files, JournalItem::Access::status).exists()) {
            // A clean-up cut short after this record's own folder went still owes the
            // folders above it: finishing again must take them too.
            paths_.checked(parent, record.subjects);
        } else {
            continue;
        }

        if (isEmptyFolder(parent, files)) removeFolder(parent, files, file);

        const fs::path grandparent = parent.parent_path();
        const std::string canonical = JournalPaths::canonical(grandparent);
        if (canonical != hidden) continue;
        // Only the change that made the hidden folder may take it away again.
        bool made = false;
        for (const ChangeStep& step : record.steps) {
            if (step.args.op == JournalOperation::Kind::mkdir &&
                JournalPaths::canonical(fs::path(step.args.path)) == canonical) {
                made = true;
                break;
            }
        }
        if (made && isEmptyFolder(grandparent, files)) removeFolder(grandparent, files, file);
    }
}

void ChangeJournal::removeEmpty(Held& held, const fs::path& url) {
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    if (!JournalIdentity::attributes(url, files).isDirectory()) return;
    for (const JournalItem::Child& child : JournalItem::at(url, files).children())
        removeEmpty(held, url / child.name);
    if (isEmptyFolder(url, files)) removeFolder(url, files, journalFile(paths_));
}

void ChangeJournal::reportHistoryDiagnostic(Held&, const std::string& message) {
    logger().error("{}", message);
    if (const auto hook = historyDiagnostic().get(); hook && *hook) (*hook)(message);
}

}  // namespace velto::core
