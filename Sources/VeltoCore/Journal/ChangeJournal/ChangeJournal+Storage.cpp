#include <algorithm>
#include <chrono>
#include <string>

#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;

namespace {

JournalFile journalFile(const JournalPaths& paths) {
    return JournalFile(JournalFile::standardEnvironment(paths.store.environment().fileSystem));
}

storage::FileSystem& filesOf(const JournalPaths& paths) {
    return *paths.store.environment().fileSystem;
}

PlanTime now(const JournalPaths& paths) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(paths.store.environment().now());
}

bool exists(const fs::path& url, storage::FileSystem& files) {
    return JournalItem::at(url, files, JournalItem::Access::status).exists();
}

// Unlinks the file at `url` through its folder's descriptor, never following a link.
void removeFile(const fs::path& url, storage::FileSystem& files) {
    auto folder = storage::DirectoryHandle::openParent(files, url);
    if (!folder) {
        if (storage::isLinkRefusal(folder.error())) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -folder.error());
    }
    const int rc = files.unlinkat(folder->fd(), folder->name().c_str(), 0);
    if (rc < 0) throw JournalError::io(url, -rc);
}

}  // namespace

std::vector<fs::path> ChangeJournal::records(Held&, std::string_view folder) {
    storage::FileSystem& files = filesOf(paths_);
    const fs::path url = location() / fs::path(folder);
    JournalPaths::noLinks(files, url);
    const JournalItem item = JournalItem::at(url, files);
    if (!item.exists()) return {};

    std::vector<std::string> names;
    for (const JournalItem::Child& child : item.children()) {
        if (fs::path(child.name).extension() == ".json") names.push_back(child.name);
    }
    // By the bytes of the names: the order callers see does not depend on normalisation.
    std::ranges::stable_sort(names);
    std::vector<fs::path> result;
    result.reserve(names.size());
    for (const std::string& name : names)
        result.push_back(url / name);
    return result;
}

void ChangeJournal::save(Held&, ChangeRecord& record, Durability durability) {
    storage::FileSystem& files = filesOf(paths_);
    const JournalFile file = journalFile(paths_);
    record.updatedAt = now(paths_);
    const fs::path active = location() / "active";
    const fs::path target = active / LegacyRecordCodec::fileName(record.id);
    JournalPaths::noLinks(files, target);
    const fs::path companion = LegacyRecordCodec::checkpointURL(target);

    if (record.migrationCheckpoint.value_or(false) &&
        record.status == ChangeRecord::Status::running && durability == Durability::barrier) {
        file.write(MigrationCheckpoint::of(record).encode(), companion, Durability::barrier);
        return;
    }
    file.write(LegacyRecordCodec::encode(record), target, durability);
    if (exists(companion, files)) {
        // The record file now carries the progress; a companion left beside it would be
        // merged over it on the next read.
        JournalPaths::noLinks(files, companion);
        removeFile(companion, files);
        file.syncDirectory(active);
    }
}

void ChangeJournal::stop(Held& held, ChangeRecord& record, const std::exception& error,
                         bool canContinue) {
    record.status = ChangeRecord::Status::attention;
    std::string message =
        "上次「" + record.title + "」未能完成：" + ErrorDescription::describe(error);
    std::vector<ChangeAttentionAction> actions;
    if (canContinue) actions.push_back(ChangeAttentionAction::continue_);
    actions.push_back(ChangeAttentionAction::keep);
    record.attention = ChangeAttention(record.id, record.title, std::move(message), actions);
    save(held, record, Durability::full);
    archive(held, record, "attention");
}

void ChangeJournal::archive(Held&, const ChangeRecord& record, std::string_view folder) {
    storage::FileSystem& files = filesOf(paths_);
    const JournalFile file = journalFile(paths_);
    const fs::path journal = location();
    const std::string name = LegacyRecordCodec::fileName(record.id);
    const fs::path source = journal / "active" / name;
    const fs::path destination = journal / fs::path(folder) / name;
    JournalPaths::noLinks(files, destination);
    file.createDirectory(destination.parent_path());

    if (!exists(destination, files)) {
        file.move(source, destination);
        return;
    }
    // An earlier attempt got the file there already; the record in hand is the newer state.
    file.write(LegacyRecordCodec::encode(record), destination, Durability::full);
    if (exists(source, files)) {
        removeFile(source, files);
        file.syncDirectory(source.parent_path());
    }
}

void ChangeJournal::externalize(Held& held, ChangeRecord& record) {
    for (ChangeStep& step : record.steps) {
        pack(held, step.args.content);
        if (step.args.previous) {
            step.args.previous->bytes.reset();
            step.args.previous->blob.reset();
        }
    }
}

void ChangeJournal::pack(Held&, std::optional<JournalContent>& content) {
    if (!content || !content->bytes || content->bytes->size() <= kInlineContentLimit) return;
    storage::FileSystem& files = filesOf(paths_);
    const fs::path blob = LegacyRecordCodec::blob(content->sha256, location(), files);
    const JournalItem existing = JournalItem::at(blob, files);
    if (existing.exists()) {
        // One blob per content: what lies there is verified, never rewritten.
        if (!existing.status().isRegular() || existing.digest() != content->sha256) {
            throw JournalError::invalidRecord("a blob that differs from its name");
        }
    } else {
        const std::vector<std::uint8_t>& bytes = *content->bytes;
        journalFile(paths_).write(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), blob,
            Durability::full);
    }
    content->bytes.reset();
    content->blob = content->sha256;
}

}  // namespace velto::core
