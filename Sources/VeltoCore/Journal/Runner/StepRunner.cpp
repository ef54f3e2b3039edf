#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

namespace {

bool inside(const fs::path& url, const fs::path& folder) {
    return storage::PathAlias::relative(url, folder).has_value();
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isContentIdentity(const JournalIdentity& identity) {
    return identity.tree.has_value() || identity.sha256.has_value();
}

storage::DirectoryHandle parentOf(storage::FileSystem& files, const fs::path& url) {
    auto folder = storage::DirectoryHandle::openParent(files, url);
    if (!folder) {
        if (storage::isLinkRefusal(folder.error())) throw JournalError::unsafePath(url);
        throw JournalError::io(url, -folder.error());
    }
    return std::move(*folder);
}

}  // namespace

fs::path StepRunner::Context::temporary(const fs::path& beside, std::string_view suffix) const {
    return RecordPath::location(beside.string()).parent_path() /
           (".velto-" + recordID.uuidString() + "-" + std::to_string(stepIndex) +
            std::string(suffix) + ".tmp");
}

StepRunner::StepRunner(JournalPaths paths, std::vector<base::Uuid> subjects,
                       std::shared_ptr<JournalTestHooks> treeHooks, Recycle recycle)
    : paths(std::move(paths)),
      subjects(std::move(subjects)),
      treeHooks(std::move(treeHooks)),
      recycle(std::move(recycle)) {}

StepRunner::Recycle StepRunner::recycling(std::shared_ptr<storage::Recycler> recycler) {
    return [recycler = std::move(recycler)](const fs::path& url) { return recycler->recycle(url); };
}

storage::FileSystem& StepRunner::files() const {
    return *paths.store.environment().fileSystem;
}

JournalFile StepRunner::journalFile() const {
    return JournalFile(JournalFile::standardEnvironment(paths.store.environment().fileSystem));
}

// MARK: - Validation

void StepRunner::validate(const JournalOperation& operation) const {
    if (operation.identity && operation.identity->tree) operation.identity->tree->validate();

    const fs::path path = RecordPath::location(operation.path);
    bool storeFolder = false;
    if (operation.op == Kind::mkdir || operation.op == Kind::rmdir) {
        const std::string folded = storage::PathAlias::fold(path.string());
        const fs::path store = paths.store.root();
        storeFolder = folded == storage::PathAlias::fold(store.string()) ||
                      folded == storage::PathAlias::fold((store.parent_path() / "inbox").string());
    }
    if (storeFolder) {
        JournalPaths::noLinks(files(), path);
    } else {
        paths.checked(path, subjects);
    }
    if (operation.to) paths.checked(RecordPath::location(*operation.to), subjects);
    if (operation.trashURL) paths.checkTrashDestination(RecordPath::location(*operation.trashURL));

    switch (operation.op) {
        case Kind::mkdir:
        case Kind::rmdir:
            return;
        case Kind::move:
        case Kind::restore:
            if (!operation.to) throw JournalError::invalidRecord("a move without a destination");
            if (!operation.identity) throw JournalError::invalidRecord("a move without identity");
            return;
        case Kind::trash:
            if (!operation.identity) throw JournalError::invalidRecord("a trash without identity");
            return;
        case Kind::copyTree:
            if (!operation.manifest) throw JournalError::invalidRecord("a copy without manifest");
            operation.manifest->validate();
            if (!operation.to) throw JournalError::invalidRecord("a copy without a destination");
            return;
        case Kind::removeTree:
            if (!operation.manifest)
                throw JournalError::invalidRecord("a removal without manifest");
            operation.manifest->validate();
            return;
        case Kind::write:
        case Kind::marker:
        case Kind::origin:
            break;
    }
    if (!operation.content) return;
    const JournalContent& content = *operation.content;
    const fs::path journal = paths.location->location();
    if (operation.op == Kind::write && content.blob && !content.bytes) {
        // The blob is hashed where it lies, never loaded whole.
        const fs::path blob = LegacyRecordCodec::blob(*content.blob, journal, files());
        if (JournalTreeManifest::hash(blob, files()) != content.sha256) {
            throw JournalError::invalidRecord("a blob that differs from its digest");
        }
        return;
    }
    // Throws for both or neither of bytes and blob, and for bytes that differ from the digest.
    const std::vector<std::uint8_t> bytes = LegacyRecordCodec::bytes(content, journal, files());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (operation.op == Kind::marker) {
        if (path.filename() != BubbleMarker::fileName) {
            throw JournalError::invalidRecord("a marker file not named .velto-id");
        }
        if (!BubbleMarker::parse(text)) {
            throw JournalError::invalidRecord("a marker that names no Bubble");
        }
    }
    if (operation.op == Kind::origin) BubbleOrigin::check(text);
}

// MARK: - Temporaries

bool StepRunner::trashSourceExists(const fs::path& url) const {
    const JournalItem item = JournalItem::at(url, files(), JournalItem::Access::status);
    return item.exists();
}

void StepRunner::prepareTemporary(const fs::path& temporary, const Context& context) const {
    const JournalItem item = JournalItem::at(temporary, files(), JournalItem::Access::status);
    if (!item.exists()) return;
    const storage::FileStatus& status = item.status();
    // Only this step's own leftover may go: another file's hard link, a folder or a link
    // under this name is somebody else's.
    if (context.execution != Context::Execution::resuming || !status.isRegular() ||
        status.linkCount != 1) {
        throw JournalError::conflict(temporary);
    }
    JournalPaths::noLinks(files(), temporary);
    const storage::DirectoryHandle folder = parentOf(files(), temporary);
    const int rc = files().unlinkat(folder.fd(), folder.name().c_str(), 0);
    if (rc < 0) throw JournalError::io(temporary, -rc);
    journalFile().syncDirectory(temporary.parent_path());
}

std::optional<fs::path> StepRunner::writeTemporary(const fs::path& target,
                                                   const Context& context) const {
    if (inside(target, paths.store.root())) return std::nullopt;
    if (inside(target, paths.location->location().parent_path())) return std::nullopt;
    fs::path temporary = context.temporary(target, "");
    if (lowered(temporary.filename().string()) == lowered(target.filename().string())) {
        throw JournalError::conflict(target);
    }
    return temporary;
}

// MARK: - Inspection

StepRunner::State StepRunner::inspect(JournalOperation& operation, const Context& context) const {
    validate(operation);
    switch (operation.op) {
        case Kind::mkdir:
            return inspectMkdir(operation);
        case Kind::rmdir:
            return inspectRmdir(operation);
        case Kind::move:
        case Kind::restore:
            return inspectMove(operation);
        case Kind::write:
        case Kind::marker:
        case Kind::origin:
            return inspectWrite(operation, context);
        case Kind::trash:
            return inspectTrash(operation);
        case Kind::copyTree:
        case Kind::removeTree:
            break;
    }
    return inspectTree(operation, context);
}

StepRunner::State StepRunner::inspectMkdir(const JournalOperation& operation) const {
    const fs::path path = RecordPath::location(operation.path);
    const JournalItem item = JournalItem::at(path, files(), JournalItem::Access::status);
    if (!item.exists()) return State::pending;
    if (!item.status().isDirectory()) return State::blocked;
    if (operation.permissions && (item.status().mode & 0777) != (*operation.permissions & 0777)) {
        return State::blocked;
    }
    if (!operation.identity) return State::applied;
    return operation.identity->matches(path, files()) ? State::applied : State::blocked;
}

StepRunner::State StepRunner::inspectRmdir(const JournalOperation& operation) const {
    const fs::path path = RecordPath::location(operation.path);
    const JournalItem item = JournalItem::at(path, files());
    if (!item.exists()) return State::applied;
    if (!item.status().isDirectory()) return State::blocked;
    const std::vector<JournalItem::Child> names = item.children();
    if (!operation.identity || !operation.identity->marker) {
        if (operation.identity && !operation.identity->matches(path, files())) {
            return State::blocked;
        }
        return names.empty() ? State::pending : State::blocked;
    }
    if (names.empty()) return State::pending;
    if (names.size() == 1 && names.front().name == BubbleMarker::fileName) {
        return operation.identity->matches(path, files()) ? State::pending : State::blocked;
    }
    return State::blocked;
}

StepRunner::State StepRunner::inspectMove(JournalOperation& operation) const {
    const fs::path source = RecordPath::location(operation.path);
    const fs::path destination = RecordPath::location(*operation.to);
    const JournalIdentity& identity = *operation.identity;
    const bool sourceExists =
        JournalItem::at(source, files(), JournalItem::Access::status).exists();
    const bool destinationExists =
        JournalItem::at(destination, files(), JournalItem::Access::status).exists();
    if (!sourceExists && !destinationExists) return State::blocked;
    if (!sourceExists) {
        if (!identity.matches(destination, files())) return State::blocked;
        if (isContentIdentity(identity)) {
            operation.identity = JournalIdentity::read(destination, files());
        }
        return State::applied;
    }
    if (!destinationExists) {
        return identity.matches(source, files()) ? State::pending : State::blocked;
    }
    const bool oneItem = source.string() == destination.string() ||
                         JournalIdentity::sameItem(source, destination, files());
    if (!oneItem) return State::blocked;
    if (!identity.matches(destination, files())) return State::blocked;
    const JournalItem folder = JournalItem::at(destination.parent_path(), files());
    const std::string name = destination.filename().string();
    for (const JournalItem::Child& child : folder.children()) {
        if (child.name == name) return State::applied;
    }
    return State::pending;
}

StepRunner::State StepRunner::inspectWrite(const JournalOperation& operation,
                                           const Context& context) const {
    const fs::path path = RecordPath::location(operation.path);
    if (operation.content) {
        if (auto temporary = writeTemporary(path, context)) prepareTemporary(*temporary, context);
    }
    const JournalItem item = JournalItem::at(path, files(), JournalItem::Access::status);
    if (!item.exists()) {
        if (!operation.content) return State::applied;
        return operation.previous ? State::blocked : State::pending;
    }
    if (!item.status().isRegular()) throw JournalError::conflict(path);
    const std::string digest = JournalTreeManifest::hash(path, files());
    if (operation.content && digest == operation.content->sha256) {
        if (!operation.permissions ||
            (*operation.permissions & 0777) == (item.status().mode & 0777)) {
            return State::applied;
        }
        return State::pending;
    }
    return operation.previous && digest == operation.previous->sha256 ? State::pending
                                                                      : State::blocked;
}

StepRunner::State StepRunner::inspectTrash(const JournalOperation& operation) const {
    const fs::path path = RecordPath::location(operation.path);
    if (!trashSourceExists(path)) return State::applied;
    if (operation.trashURL) return State::blocked;
    return operation.identity->matches(path, files()) ? State::pending : State::blocked;
}

// MARK: - Running

void StepRunner::run(JournalOperation& operation, const Context& context, bool validated,
                     const RecordingTrash& recordingTrash) const {
    if (!validated) validate(operation);
    switch (operation.op) {
        case Kind::move:
        case Kind::restore:
            return runMove(operation);
        case Kind::mkdir:
            return runMkdir(operation, context);
        case Kind::rmdir:
            return runRmdir(operation);
        case Kind::write:
        case Kind::marker:
        case Kind::origin:
            return runWrite(operation, context);
        case Kind::trash:
            return runTrash(operation, recordingTrash);
        case Kind::copyTree:
        case Kind::removeTree:
            break;
    }
    runTree(operation, context);
}

void StepRunner::runMove(JournalOperation& operation) const {
    const fs::path source = JournalItem::onDisk(RecordPath::location(operation.path), files());
    // The new name is the record's own: a move may change only how a name is spelled.
    const fs::path asked = RecordPath::location(*operation.to);
    const fs::path destination =
        JournalItem::onDisk(asked.parent_path(), files()) / asked.filename();
    if (source.string() == destination.string() ||
        JournalIdentity::sameItem(source, destination, files())) {
        // A change of letter case only: the destination "exists" as the source itself.
        const storage::DirectoryHandle from = parentOf(files(), source);
        const storage::DirectoryHandle to = parentOf(files(), destination);
        const int rc =
            files().renameat2(from.fd(), from.name().c_str(), to.fd(), to.name().c_str(), 0);
        if (rc < 0) throw JournalError::io(destination, -rc);
        journalFile().syncDirectory(destination.parent_path());
    } else {
        journalFile().move(source, destination);
    }
    paths.location->relocate(source, destination);
    if (operation.identity && isContentIdentity(*operation.identity)) {
        operation.identity = JournalIdentity::read(destination, files());
    }
}

void StepRunner::runMkdir(const JournalOperation& operation, const Context& context) const {
    const fs::path path = JournalItem::onDisk(RecordPath::location(operation.path), files());
    {
        const storage::DirectoryHandle parent = parentOf(files(), path);
        const mode_t mode = operation.permissions ? (*operation.permissions & 0777) : 0777;
        int rc = files().mkdirat(parent.fd(), parent.name().c_str(), mode);
        if (rc < 0) throw JournalError::io(path, -rc);
        if (operation.permissions) {
            // The umask trims what mkdir sets; the bits asked for are set on the folder made.
            const int fd = files().openat(parent.fd(), parent.name().c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (fd < 0) throw JournalError::io(path, -fd);
            storage::UniqueFd folder(files(), fd);
            rc = files().fchmod(folder.get(), mode);
            if (rc < 0) throw JournalError::io(path, -rc);
        }
    }
    if (operation.identity && operation.identity->marker) {
        const fs::path marker = path / BubbleMarker::fileName;
        journalFile().write(BubbleMarker::text(*operation.identity->marker), marker,
                            JournalFile::Durability::barrier, std::nullopt,
                            writeTemporary(marker, context));
    }
    journalFile().syncDirectory(path.parent_path());
}

void StepRunner::runRmdir(const JournalOperation& operation) const {
    const fs::path path = JournalItem::onDisk(RecordPath::location(operation.path), files());
    std::optional<base::Uuid> removedMarker;
    if (operation.identity && operation.identity->marker) {
        const JournalItem folder = JournalItem::at(path, files());
        if (folder.exists() && folder.status().isDirectory() &&
            folder.marker() == operation.identity->marker) {
            const fs::path markerURL = path / BubbleMarker::fileName;
            const storage::DirectoryHandle handle = parentOf(files(), markerURL);
            const int rc = files().unlinkat(handle.fd(), handle.name().c_str(), 0);
            if (rc < 0) throw JournalError::io(markerURL, -rc);
            removedMarker = operation.identity->marker;
            journalFile().syncDirectory(path);
        }
    }
    const storage::DirectoryHandle parent = parentOf(files(), path);
    const int rc = files().unlinkat(parent.fd(), parent.name().c_str(), AT_REMOVEDIR);
    if (rc < 0) {
        if (removedMarker) {
            // The folder stays (something appeared in it, or it could not be removed): it is
            // still that Bubble, and must not lose the marker that says so.
            journalFile().write(BubbleMarker::text(*removedMarker), path / BubbleMarker::fileName,
                                JournalFile::Durability::full);
        }
        throw JournalError::io(path, -rc);
    }
    journalFile().syncDirectory(path.parent_path());
}

void StepRunner::runWrite(const JournalOperation& operation, const Context& context) const {
    const fs::path path = JournalItem::onDisk(RecordPath::location(operation.path), files());
    if (!operation.content) {
        const storage::DirectoryHandle parent = parentOf(files(), path);
        const int rc = files().unlinkat(parent.fd(), parent.name().c_str(), 0);
        if (rc < 0) throw JournalError::io(path, -rc);
        journalFile().syncDirectory(path.parent_path());
        return;
    }
    const std::optional<fs::path> temporary = writeTemporary(path, context);
    if (!temporary) {
        // The default sibling is reused after a stale one is unlinked; anything but a file
        // under that name (a folder, a link) is not ours to clear.
        const fs::path sibling = path.parent_path() / (path.filename().string() + ".tmp");
        const JournalItem stale = JournalItem::at(sibling, files(), JournalItem::Access::status);
        if (stale.exists() && !stale.status().isRegular()) throw JournalError::conflict(sibling);
    }
    const JournalContent& content = *operation.content;
    const fs::path journal = paths.location->location();
    if (content.blob && !content.bytes) {
        streamBlob(content, path, operation.permissions, temporary);
        return;
    }
    const std::vector<std::uint8_t> bytes = LegacyRecordCodec::bytes(content, journal, files());
    journalFile().write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        path, JournalFile::Durability::barrier, operation.permissions, temporary);
}

void StepRunner::streamBlob(const JournalContent& content, const fs::path& path,
                            std::optional<std::uint16_t> permissions,
                            const std::optional<fs::path>& temporary) const {
    // Copied a piece at a time and hashed on the way: a blob of any size needs a bounded
    // buffer, and a blob that changed since it was validated is never published. A sparse
    // blob is written as sparse as it is.
    journalFile().writeStreaming(
        [&](int fd, const fs::path& staging) {
            LegacyRecordCodec::streamBytes(content, paths.location->location(), files(), fd,
                                           staging);
        },
        path, JournalFile::Durability::barrier,
        permissions ? std::optional<std::uint16_t>(*permissions & 0777) : std::nullopt, temporary);
}

void StepRunner::runTrash(JournalOperation& operation, const RecordingTrash& recordingTrash) const {
    const fs::path path = JournalItem::onDisk(RecordPath::location(operation.path), files());
    const fs::path trashed = recycle(path);
    operation.trashURL = trashed.string();
    // Recorded before it is judged: wherever the item went, the record must say so.
    recordingTrash(operation);
    paths.checkTrashDestination(trashed);
    if (trashSourceExists(path)) throw JournalError::conflict(path);
    journalFile().syncDirectory(path.parent_path());
}

}  // namespace velto::core
