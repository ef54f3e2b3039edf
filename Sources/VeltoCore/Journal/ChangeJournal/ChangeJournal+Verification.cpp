#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include "VeltoCore/Journal/ChangeJournal/RecordPath.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

namespace {

constexpr std::uint32_t kPermissionBits = 0777;

// The item at `url`, reached once through descriptors, so that what is judged and what is
// hashed are one item even when an agent swaps something in meanwhile. A link is never
// judged as what it points to.
JournalItem examined(const fs::path& url, storage::FileSystem& files) {
    JournalItem item = JournalItem::at(url, files, JournalItem::Access::content);
    if (item.exists() && item.status().isSymlink()) throw JournalError::unsafePath(url);
    return item;
}

// A written file: its content's digest, or nothing there when it carries no content.
bool fileWritten(const JournalOperation& operation, const fs::path& url,
                 storage::FileSystem& files) {
    const JournalItem item = examined(url, files);
    if (!item.exists()) return !operation.content;
    if (!item.status().isRegular()) throw JournalError::conflict(url);
    if (!operation.content || item.digest() != operation.content->sha256) return false;
    return !operation.permissions ||
           (item.status().mode & kPermissionBits) == (*operation.permissions & kPermissionBits);
}

// Every entry of a copied tree that no later step replaced, as the manifest describes it.
bool treeCopied(const JournalOperation& operation, const ChangeStep& step,
                const ChangeRecord& record, const StepRunner& runner, storage::FileSystem& files) {
    if (!operation.manifest) return false;
    const fs::path root = RecordPath::location(*operation.to);
    for (const JournalTreeManifest::Entry& entry : operation.manifest->entries) {
        const fs::path place = entry.path.empty() ? root : root / entry.path;
        const auto surviving = ChangeJournal::survivingPath(place, step.index, record);
        if (!surviving) continue;
        runner.paths.checked(*surviving, runner.subjects);
        const JournalItem item = examined(*surviving, files);
        if (!item.exists()) throw JournalError::io(*surviving, item.missingError());
        const storage::FileStatus& status = item.status();
        if (!entry.sha256) {
            if (!status.isDirectory()) return false;
        } else {
            if (!status.isRegular()) throw JournalError::conflict(*surviving);
            if (item.digest() != *entry.sha256) return false;
        }
        if ((status.mode & kPermissionBits) != (entry.permissions & kPermissionBits)) return false;
    }
    return true;
}

}  // namespace

bool ChangeJournal::effectsComplete(Held&, const ChangeRecord& record, const StepRunner& runner) {
    if (record.cursor != static_cast<std::int64_t>(record.steps.size())) return false;
    for (const ChangeStep& step : record.steps) {
        if (step.status != ChangeStep::Status::done) return false;
    }
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    for (const ChangeStep& step : record.steps) {
        const JournalOperation& operation = effectiveOperation(step);
        const bool movesAway = operation.op == Kind::move || operation.op == Kind::restore ||
                               operation.op == Kind::copyTree;
        // Without its destination a move's result cannot be found on disk.
        if (movesAway && !operation.to) return false;
        const auto surviving = survivingPath(
            RecordPath::location(movesAway ? *operation.to : operation.path), step.index, record);
        if (!surviving) continue;
        runner.paths.checked(*surviving, runner.subjects);
        switch (operation.op) {
            case Kind::move:
            case Kind::restore:
                if (!operation.identity || !operation.identity->matches(*surviving, files))
                    return false;
                break;
            case Kind::mkdir:
                if (!JournalIdentity::attributes(*surviving, files).isDirectory()) return false;
                break;
            case Kind::write:
            case Kind::marker:
            case Kind::origin:
                if (!fileWritten(operation, *surviving, files)) return false;
                break;
            case Kind::copyTree:
                if (!treeCopied(operation, step, record, runner, files)) return false;
                break;
            case Kind::rmdir:
            case Kind::trash:
            case Kind::removeTree:
                if (runner.trashSourceExists(*surviving)) return false;
                break;
        }
    }
    return true;
}

}  // namespace velto::core
