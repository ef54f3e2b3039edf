// Visiting one candidate file: the checks that put it off or pass it over, the rewrite, and
// its commit as a change record of its own.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;
using Status = PathFixupTicket::Candidate::Status;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("PathFixup");
    return instance;
}

// A candidate names its file by the canonical (NFC) spelling; on disk it may be spelled
// otherwise. The exact bytes win where both exist.
fs::path diskSpelling(storage::FileSystem& files, const std::string& path) {
    struct ::statx status {};
    if (files.statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) == 0)
        return path;
    const auto resolved = storage::NameResolver(files).resolve(path);
    return resolved ? *resolved : fs::path(path);
}

PlanTime modificationTime(const storage::FileStatus& status) {
    const auto time = std::chrono::sys_seconds(std::chrono::seconds(status.modified.tv_sec)) +
                      std::chrono::nanoseconds(status.modified.tv_nsec);
    return std::chrono::time_point_cast<std::chrono::microseconds>(time);
}

// One deferral more; a file put off too often is given up with the reason.
Candidate deferred(Candidate result, bool capped) {
    ++result.attempts;
    if (capped && result.attempts >= PathFixupWorker::kDeferralLimit) {
        result.status = Status::skipped;
        result.failure = PathFixupWorker::kDeferralLimitReason;
    }
    return result;
}

bool yields(const JournalError& error) {
    return error.kind() == JournalError::Kind::busy || error.kind() == JournalError::Kind::conflict;
}

}  // namespace

Candidate PathFixupWorker::fix(Candidate candidate) {
    try {
        return fixFile(candidate);
    } catch (const JournalAbort&) {
        throw;
    } catch (const std::exception& error) {
        const std::string description = ErrorDescription::describe(error);
        logger().error("路径文件修复失败：{}", description);
        candidate.status = Status::failed;
        candidate.failure = description;
        return candidate;
    }
}

bool PathFixupWorker::blocked(const fs::path& file) const {
    const std::optional<std::vector<fs::path>> folders = blockedFolders();
    if (!folders) return false;
    return std::ranges::any_of(*folders, [&](const fs::path& folder) {
        return storage::PathAlias::relative(file, folder).has_value();
    });
}

Candidate PathFixupWorker::fixFile(Candidate candidate) {
    Candidate result = std::move(candidate);
    const fs::path file(result.path);
    // A Bubble in use keeps its files to itself; this is no deferral of the file's own.
    if (blocked(file)) return result;

    storage::FileSystem& files = *journal_->paths().store.environment().fileSystem;
    const fs::path disk = diskSpelling(files, result.path);
    storage::FileStatus status;
    try {
        status = storage::FileIdentity::stat(files, disk);
    } catch (const storage::StorageError&) {
        result.status = Status::skipped;
        return result;
    }
    // A link is never followed, whatever it points to.
    if (!status.isRegular() || status.size > kMaximumBytes) {
        result.status = Status::skipped;
        return result;
    }

    double quiet = 0;
    {
        std::lock_guard lock(mutex_);
        quiet = timing_.quiet;
    }
    const auto age = std::chrono::duration<double>(journal_->now() - modificationTime(status));
    // A time ahead of the clock says nothing about recent writing (a file from another
    // machine, a clock set back): waiting for it to pass would put the file off for ever.
    if (age.count() >= 0 && age.count() < quiet) return deferred(std::move(result), true);

    JournalPaths::noLinks(files, disk);
    return visit(std::move(result), disk, status.permissions());
}

Candidate PathFixupWorker::visit(Candidate result, const fs::path& disk,
                                 std::uint32_t permissions) {
    std::optional<PathReferenceRewrite> rewritten;
    try {
        rewritten = rewrite(disk);
    } catch (const JournalError& error) {
        if (error.kind() == JournalError::Kind::conflict) return deferred(std::move(result), false);
        throw;
    }
    if (!rewritten) {
        result.status = Status::skipped;
        return result;
    }
    if (result.owner && *result.owner != rewritten->owner) {
        result.status = Status::skipped;
        return result;
    }
    if (rewritten->unresolved.empty()) {
        result.unresolved.reset();
    } else {
        result.unresolved = rewritten->unresolved;
    }
    const bool hits = result.unresolved.has_value();
    if (rewritten->rewritten == rewritten->original) {
        result.status = hits              ? Status::unresolved
                        : result.recordID ? Status::fixed
                                          : Status::unchanged;
        return result;
    }

    const ChangeRecord record = fixupRecord(result.path, disk, *rewritten, permissions);
    BeforeWrite beforeWrite;
    {
        std::lock_guard lock(mutex_);
        beforeWrite = beforeWrite_;
    }
    if (beforeWrite) beforeWrite(fs::path(result.path));

    const std::shared_ptr<BubbleStore> store = store_.lock();
    if (!store) return deferred(std::move(result), false);
    const std::shared_ptr<LibraryIndex> index =
        journal_->gate()->withEntry("libraryIndex", [&] { return libraryIndex(*store); });
    LibraryIndex::Busy busy(*index);

    storage::FileSystem& files = *journal_->paths().store.environment().fileSystem;
    ChangeRecord finished;
    try {
        JournalPaths::noLinks(files, disk);
        std::string current;
        bool same = false;
        try {
            current = storage::readAll(files, disk, static_cast<std::size_t>(kMaximumBytes));
            same = storage::ContentHash::sha256(current) ==
                   storage::ContentHash::sha256(rewritten->original);
        } catch (const storage::StorageError& error) {
            // Grown past the limit: no longer the file the rewrite was made from.
            if (error.kind() != storage::StorageError::Kind::io || error.errorNumber() != EFBIG)
                JournalFile::throwJournalError(error, disk);
        }
        if (!same) {
            // The user wrote it meanwhile: the index learns the new content, the file waits.
            rescanReference(disk);
            return deferred(std::move(result), false);
        }
        if (blocked(fs::path(result.path))) return result;
        finished = execute(record);
    } catch (const JournalError& error) {
        if (yields(error)) return deferred(std::move(result), false);
        throw;
    }

    result.status = hits ? Status::unresolved : Status::fixed;
    const std::string id = finished.id.uuidString();
    const PlanTime at = finished.finishedAt.value_or(journal_->now());
    std::vector<Candidate::Repair> repairs =
        result.repairs.value_or(std::vector<Candidate::Repair>{});
    if (result.recordID && result.fixedAt &&
        std::ranges::none_of(repairs, [&](const Candidate::Repair& repair) {
            return repair.id == *result.recordID;
        })) {
        repairs.push_back({*result.recordID, *result.fixedAt});
    }
    repairs.push_back({id, at});
    result.repairs = std::move(repairs);
    result.recordID = id;
    result.fixedAt = at;
    return result;
}

ChangeRecord PathFixupWorker::fixupRecord(const std::string& file, const fs::path& disk,
                                          const PathReferenceRewrite& rewrite,
                                          std::uint32_t permissions) const {
    const PlanTime now = journal_->now();
    ChangeRecord record;
    record.schema = 1;
    record.id = base::Uuid::random();
    record.kind = ChangeKind::fixup;
    record.title = "修正旧路径「" + fs::path(file).filename().string() + "」";
    record.initiator = ChangeInitiator::system;
    record.createdAt = now;
    record.updatedAt = now;
    record.library.fileRoot = journal_->paths().root.url().string();
    if (const auto owner = base::Uuid::parse(rewrite.owner)) record.subjects = {*owner};

    JournalOperation operation;
    operation.op = JournalOperation::Kind::write;
    operation.path = disk.native();
    JournalContent content;
    content.sha256 = storage::ContentHash::sha256(rewrite.rewritten);
    content.bytes = std::vector<std::uint8_t>(rewrite.rewritten.begin(), rewrite.rewritten.end());
    operation.content = std::move(content);
    JournalContent previous;
    previous.sha256 = storage::ContentHash::sha256(rewrite.original);
    operation.previous = std::move(previous);
    operation.permissions = static_cast<std::uint16_t>(permissions & 07777);

    ChangeStep step;
    step.index = 0;
    step.status = ChangeStep::Status::pending;
    step.args = std::move(operation);
    record.steps = {std::move(step)};
    record.status = ChangeRecord::Status::intent;
    record.cursor = 0;
    record.replanned = 0;
    return record;
}

}  // namespace velto::core
