#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>

#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/ChangeInitiator.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanStep.hpp"
#include "VeltoCore/Journal/Plan/StepContent.hpp"
#include "VeltoCore/Store/InternalFingerprint.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// Far above any tamper record: two fingerprints and a few names.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

bool isTamperID(const std::string& id) {
    return id.size() == 64 &&
           std::ranges::all_of(id, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

InternalTamper storedRecord(storage::FileSystem& files, const fs::path& record) {
    std::string bytes;
    try {
        bytes = storage::readAll(files, record, kRecordLimit);
    } catch (const storage::StorageError& error) {
        throwCoreError(error, record);
    }
    return InternalTamper::fromJson(bytes);
}

}  // namespace

ChangePlan InternalIntegrity::restorationPlan(const InternalTamper& tamper,
                                              const PlanContext& context, PlanTime now) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path file = layout.file(tamper.bubble, tamper.file);
    const auto owner = protectedPath(file);
    if (!owner || owner->first != tamper.bubble) {
        throw JournalError::invalidRecord("not a protected file of its Bubble: " + tamper.file);
    }
    if (!isTamperID(tamper.id)) throw JournalError::invalidRecord("tamper id: " + tamper.id);
    if (tamper.historyPath != "tamper-" + tamper.id) {
        throw JournalError::invalidRecord("tamper folder: " + tamper.historyPath);
    }

    const fs::path folder = layout.file(tamper.bubble, "history/" + tamper.historyPath);
    const fs::path record = folder / "record.json";
    StorageFiles::requireNoSymlinks(files, record);
    StorageFiles::requireNoSymlinks(files, file);
    // Only what the check wrote into the Bubble's history counts, never the caller's copy.
    const InternalTamper stored = storedRecord(files, record);
    if (stored.id != tamper.id || stored.file != tamper.file || stored.bubble != tamper.bubble) {
        throw JournalError::conflict(file);
    }

    // The file must still be exactly as the check found it: restoring over a later edit
    // would lose it.
    const auto current = AIRunFiles::entry(files, file, true);
    std::optional<InternalFingerprint> found;
    if (current) found = InternalFingerprint::from(*current);
    if (found != stored.after) throw JournalError::conflict(file);

    const fs::path before = folder / "before";
    StorageFiles::requireNoSymlinks(files, before);
    if (!stored.before || stored.before->kind != InternalFingerprint::Kind::file ||
        !stored.beforeHash) {
        throw JournalError::invalidRecord("tamper record without a before-version");
    }
    if (StorageFiles::hash(files, before) != *stored.beforeHash) {
        throw JournalError::invalidRecord("altered before-version of " + tamper.file);
    }

    PlanBuilder builder(ChangeKind::fileArea, "恢复内部文件改前版本", context,
                        environment.fileSystem, {tamper.bubble}, ChangeInitiator::user,
                        base::Uuid::random(), now);

    const StoredPath copy = builder.store(before, false);
    // The plan takes the copy as it reads it now; a copy swapped since it was hashed above
    // is caught here, against the record.
    StepContent content = builder.files().withRegularFile(before, [&](int fd, std::int64_t size) {
        return StepContent::make(builder.files(), fd, size, before, [&] { return copy; });
    });
    if (content.sha256 != *stored.beforeHash) throw JournalError::conflict(before);

    std::optional<StepContent> previous;
    const auto info = builder.files().info(file);
    if (!info) {
        // The change found was a deletion.
        if (stored.afterHash) throw JournalError::conflict(file);
    } else if (S_ISREG(info->mode)) {
        const std::string digest = builder.files().digest(file);
        if (stored.afterHash != digest) throw JournalError::conflict(file);
        previous = StepContent::digest(digest);
    } else {
        throw JournalError::conflict(file);
    }

    builder.directory(file.parent_path());
    PlanStep step;
    step.kind = PlanStep::Kind::write;
    step.path = builder.store(file, false);
    step.content = std::move(content);
    step.previous = std::move(previous);
    step.permissions = stored.before->permissions;
    builder.append(std::move(step));
    return builder.plan();
}

}  // namespace velto::core
