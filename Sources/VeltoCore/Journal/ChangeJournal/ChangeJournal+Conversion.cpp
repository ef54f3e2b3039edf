#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

// One plan turned into record values: its stored paths resolved, its file bodies stored.
class PlanConversion {
public:
    PlanConversion(const ChangePlan& plan, const JournalPaths& paths,
                   const ChangeJournal::FileBodyStore& storingFile)
        : plan_(plan), paths_(paths), storingFile_(storingFile) {}

    fs::path resolve(const StoredPath& path) const {
        return path.relative.resolved(folder(path.base));
    }

    ChangeRecord::Precondition precondition(const PlanPrecondition& precondition) const {
        ChangeRecord::Precondition converted;
        converted.uuid = precondition.uuid;
        converted.filePath = resolve(precondition.path).native();
        if (precondition.identity) converted.identity = identity(*precondition.identity);
        converted.sha256 = precondition.sha256;
        return converted;
    }

    ChangeStep step(const PlanStep& step, std::int64_t index) const {
        JournalOperation operation;
        operation.op = kind(step.kind);
        operation.path = resolve(step.path).native();
        // A created folder is recorded in folder form.
        if (step.kind == PlanStep::Kind::mkdir && !operation.path.ends_with('/')) {
            operation.path.push_back('/');
        }
        if (step.to) operation.to = resolve(*step.to).native();
        if (step.identity) operation.identity = identity(*step.identity);
        if (step.content) operation.content = content(*step.content);
        if (step.previous) {
            // A file that must be there before the step is known by its digest alone; its
            // body is still checked and stored like any other.
            operation.previous = JournalContent{content(*step.previous).sha256, {}, {}};
        }
        operation.permissions = step.permissions;
        if (step.manifest) operation.manifest = manifest(*step.manifest);
        operation.completeMarker = step.completeMarker;

        ChangeStep converted;
        converted.index = index;
        converted.args = std::move(operation);
        converted.status = ChangeStep::Status::pending;
        return converted;
    }

    // The plan's scopes in their order, less every scope that only supplies file bodies and
    // the package's internal root; nothing when none is left.
    std::optional<std::vector<std::string>> accessRoots() const {
        std::set<std::int64_t> placed;
        std::set<std::int64_t> bodies;
        auto note = [](std::set<std::int64_t>& into, const StoredPath& path) {
            if (const auto* scope = std::get_if<StoredPath::Scope>(&path.base))
                into.insert(scope->index);
        };
        auto noteBody = [&](const BoxedOptional<StepContent>& content) {
            if (content && content->file) note(bodies, content->file->path);
        };
        for (const auto& precondition : plan_.preconditions)
            note(placed, precondition.path);
        for (const auto& step : plan_.steps) {
            note(placed, step.path);
            if (step.to) note(placed, *step.to);
            noteBody(step.content);
            noteBody(step.previous);
        }

        const std::string internalRoot =
            JournalPaths::canonical(paths_.store.layout().internalRoot);
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < plan_.scopes.size(); ++i) {
            const auto index = static_cast<std::int64_t>(i);
            if (bodies.contains(index) && !placed.contains(index)) continue;
            if (JournalPaths::canonical(plan_.scopes[i]) == internalRoot) continue;
            kept.push_back(plan_.scopes[i].native());
        }
        if (kept.empty()) return std::nullopt;
        return kept;
    }

private:
    fs::path folder(const StoredPath::Base& base) const {
        const StoreLayout& layout = paths_.store.layout();
        if (const auto* bubble = std::get_if<StoredPath::Bubble>(&base))
            return layout.directory(bubble->uuid);
        if (const auto* scope = std::get_if<StoredPath::Scope>(&base)) {
            if (scope->index < 0 ||
                static_cast<std::uint64_t>(scope->index) >= plan_.scopes.size()) {
                throw JournalError::invalidRecord("scope " + std::to_string(scope->index) +
                                                  " outside the plan's " +
                                                  std::to_string(plan_.scopes.size()));
            }
            return plan_.scopes[static_cast<std::size_t>(scope->index)];
        }
        if (std::holds_alternative<StoredPath::Library>(base)) return paths_.root.url();
        return layout.libraryStorage(paths_.root);
    }

    JournalContent content(const StepContent& content) const {
        if (!content.file) return JournalContent{content.sha256, content.bytes, content.blob};
        // Checked before anything is opened: the digest becomes a file name in the journal.
        if (content.bytes || content.blob || content.file->count < 0 ||
            !StepContent::isDigest(content.sha256)) {
            throw JournalError::invalidRecord("malformed file body of " + content.sha256);
        }
        storingFile_(resolve(content.file->path), content.file->count, content.sha256);
        return JournalContent{content.sha256, std::nullopt, content.sha256};
    }

    static JournalIdentity identity(const StepIdentity& identity) {
        JournalIdentity converted;
        converted.marker = identity.marker;
        converted.generation = identity.generation;
        if (identity.tree) converted.tree = manifest(*identity.tree);
        converted.sha256 = identity.sha256;
        return converted;
    }

    static JournalTreeManifest manifest(const TreeManifest& manifest) {
        return JournalTreeManifest{manifest.entries};
    }

    static JournalOperation::Kind kind(PlanStep::Kind kind) {
        using From = PlanStep::Kind;
        using To = JournalOperation::Kind;
        switch (kind) {
            case From::move:
                return To::move;
            case From::mkdir:
                return To::mkdir;
            case From::rmdir:
                return To::rmdir;
            case From::write:
                return To::write;
            case From::marker:
                return To::marker;
            case From::origin:
                return To::origin;
            case From::trash:
                return To::trash;
            case From::copyTree:
                return To::copyTree;
            case From::removeTree:
                return To::removeTree;
        }
        throw JournalError::invalidRecord("unknown step kind");
    }

    const ChangePlan& plan_;
    const JournalPaths& paths_;
    const ChangeJournal::FileBodyStore& storingFile_;
};

// A copy failure that only says the source is not (or no longer) a readable regular file.
bool sourceVanished(const StorageError& error, const fs::path& source) {
    if (error.location() != source.native()) return false;
    if (error.kind() == StorageError::Kind::symbolicLink) return true;
    const int number = error.errorNumber();
    return error.kind() == StorageError::Kind::io &&
           (number == ENOENT || number == ENOTDIR || number == EINVAL);
}

// Removes the staging file a failed copy may have left, by removing rather than looking
// first: a look that failed would leave the file behind. A failed removal is reported in
// place of the failure that led to it, since it leaves a file in the blob folder.
void discardStaging(const storage::AtomicFile& atomic, const fs::path& staging) {
    try {
        atomic.remove(staging, storage::Durability::visible);
    } catch (const StorageError& error) {
        if (error.kind() != StorageError::Kind::io || error.errorNumber() != ENOENT) throw;
    }
}

}  // namespace

ChangeRecord ChangeJournal::legacyRecord(Held&, const ChangePlan& plan,
                                         const FileBodyStore& storingFile) {
    const PlanConversion conversion(plan, paths_, storingFile);

    ChangeRecord record;
    record.schema = 1;
    record.id = plan.id;
    record.kind = plan.kind;
    record.title = plan.title;
    record.initiator = plan.initiator;
    record.createdAt = plan.createdAt;
    record.updatedAt = plan.createdAt;
    record.library.fileRoot = paths_.root.url().native();
    record.subjects = plan.subjects;

    record.preconditions.reserve(plan.preconditions.size());
    for (const auto& precondition : plan.preconditions)
        record.preconditions.push_back(conversion.precondition(precondition));
    record.steps.reserve(plan.steps.size());
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
        record.steps.push_back(conversion.step(plan.steps[i], static_cast<std::int64_t>(i)));

    record.status = ChangeRecord::Status::intent;
    record.cursor = 0;
    record.fixups = plan.fixups;
    record.replanned = 0;
    record.accessRoots = conversion.accessRoots();
    if (plan.retiresLegacyAdoption) {
        record.legacyAdoptionFile = plan.retiresLegacyAdoption->file.native();
        record.legacyAdoptionHash = plan.retiresLegacyAdoption->sha256;
    }
    record.libraryMove = plan.libraryMove;
    record.aiRun = plan.aiRun;
    return record;
}

void ChangeJournal::storeFileBody(Held&, const fs::path& source, std::int64_t count,
                                  const std::string& sha256) {
    const storage::StorageEnvironment& environment = paths_.store.environment();
    storage::FileSystem& files = *environment.fileSystem;
    const PlanFiles probes(environment.fileSystem);

    const fs::path blob = LegacyRecordCodec::blob(sha256, location(), files);
    if (auto existing = probes.info(blob)) {
        // Equal bodies are stored once; a blob under this name with other bytes is damage
        // that no record may build on, and it is left for whoever looks into it.
        if (!existing->isRegular() || probes.digest(blob) != sha256) {
            throw JournalError::invalidRecord("blob " + sha256 + " holds other content");
        }
        return;
    }

    // The source stays open from its check to the end of the copy, so what is copied is the
    // file that was checked, whatever happens to its name meanwhile.
    probes.withRegularFile(source, [&](int sourceFd, std::int64_t size) {
        if (size < count) throw JournalError::conflict(source);
        const fs::path folder = blob.parent_path();
        JournalFile(environment).createDirectory(folder);
        const fs::path staging = folder / (base::Uuid::random().uuidString() + ".tmp");
        const storage::AtomicFile atomic(environment);
        try {
            const storage::CloneSource clone{sourceFd, source};
            try {
                atomic.staged().run(
                    staging, storage::Staging::unique(), storage::CreationMode::privateFile(),
                    storage::Durability::full, &clone, [&](int into, bool isClone) {
                        if (!isClone) atomic.stream().consume(sourceFd, source, into, staging);
                    });
            } catch (const StorageError& error) {
                if (sourceVanished(error, source)) throw JournalError::conflict(source);
                throw;
            }

            // A source that grew since the plan was made is kept by its planned prefix.
            const storage::FileStatus copied = storage::FileIdentity::stat(files, staging);
            if (copied.size < count) throw JournalError::conflict(source);
            if (copied.size > count) {
                {
                    int fd = storage::openNoSymlinks(
                        files, staging, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                    if (fd < 0) throw JournalError::io(staging, -fd);
                    storage::UniqueFd owned(files, fd);
                    int rc = files.ftruncate(fd, static_cast<off_t>(count));
                    if (rc < 0) throw JournalError::io(staging, -rc);
                }
                atomic.synchronize(staging, storage::Durability::full);
            }

            if (probes.digest(staging) != sha256) throw JournalError::conflict(source);
            atomic.rename(staging, blob);
        } catch (...) {
            discardStaging(atomic, staging);
            throw;
        }
    });
}

void ChangeJournal::storePlanBodies(Held& held, const JournalPlan& plan) {
    for (const JournalPlan::FileBody& body : plan.fileBodies())
        storeFileBody(held, body.source, body.count, body.sha256);
}

}  // namespace velto::core
