#include "VeltoCore/Store/Package/PackageRelocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <unordered_set>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordRelocation.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/Package/PackageFormatGate.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// The package folder's name inside a support folder.
// Control files are read whole; a larger one is no control file this system wrote.
constexpr std::size_t kMaxControlFileBytes = std::size_t{1} << 30;
// Far above any window state or settings file.
constexpr std::size_t kMaxAppStateBytes = std::size_t{64} << 20;

constexpr base::JsonWriteOptions kCompactWrite{
    .pretty = false, .sortedKeys = true, .escapeSlashes = false};
constexpr base::JsonWriteOptions kRecordWrite{
    .pretty = false, .sortedKeys = true, .escapeSlashes = true};

using Names = std::vector<std::string>;

bool hasControlExtension(std::string_view name) {
    const fs::path extension = fs::path(name).extension();
    return extension == ".json" || extension == ".jsonl";
}

// Whether a file at `relative` below the member folder is one of the member's control files.
bool listed(const Names& relative, bool bubbles) {
    if (!hasControlExtension(relative.back())) return false;
    if (!bubbles) return true;
    if (relative.size() == 3) return relative[1] == "history";
    if (relative.size() == 4) {
        return relative[1] == "runs" &&
               (relative[3] == "manifest.json" || relative[3] == "result.json");
    }
    return false;
}

// Whether the folder at `relative` below the member folder may hold control files.
bool entered(const Names& relative, bool bubbles) {
    for (const std::string& name : relative) {
        if (name == "blobs" || name == "snapshot" || name.starts_with("grant-")) return false;
    }
    if (!bubbles) return true;
    return relative.size() < 2 || relative[1] == "runs" || relative[1] == "history";
}

[[noreturn]] void throwUnreadable(const fs::path& at, int negatedErrno) {
    if (negatedErrno == -ELOOP || negatedErrno == -EXDEV) throw JournalError::unsafePath(at);
    throw JournalError::io(at, -negatedErrno);
}

class Walk {
public:
    Walk(storage::FileSystem& fs, bool bubbles, std::vector<fs::path>& out)
        : fs_(fs), bubbles_(bubbles), out_(out) {}

    // `folder` is open for reading as `fd`.
    void folder(int fd, const fs::path& folder, Names& relative) {
        Names names;
        const int listed = storage::NameResolver::forEachEntry(
            fs_, fd, [&](std::string_view name) { names.emplace_back(name); });
        if (listed < 0) throwUnreadable(folder, listed);
        std::ranges::sort(names);
        for (const std::string& name : names) {
            relative.push_back(name);
            item(fd, folder / name, relative);
            relative.pop_back();
        }
    }

private:
    void item(int parentFd, const fs::path& path, Names& relative) {
        observeLegacyPathRead(path);
        const std::string& name = relative.back();
        struct ::statx status {};
        int examined;
        do {
            examined = fs_.statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
        } while (examined == -EINTR);
        if (examined < 0) throwUnreadable(path, examined);
        if (S_ISLNK(status.stx_mode)) throw JournalError::unsafePath(path);
        if (!S_ISDIR(status.stx_mode)) {
            // A FIFO, socket or device holds no stored paths, and reading one could block.
            if (S_ISREG(status.stx_mode) && listed(relative, bubbles_)) out_.push_back(path);
            return;
        }
        if (!entered(relative, bubbles_)) return;
        // Opened by name below the folder already open: a folder swapped for a link since it
        // was examined is refused, never followed.
        int fd;
        do {
            fd = fs_.openat(parentFd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        } while (fd == -EINTR);
        if (fd == -ENOTDIR) throw JournalError::unsafePath(path);
        if (fd < 0) throwUnreadable(path, fd);
        const storage::UniqueFd owned(fs_, fd);
        folder(owned.get(), path, relative);
    }

    storage::FileSystem& fs_;
    bool bubbles_;
    std::vector<fs::path>& out_;
};

// The names of `file` below `from`, which is what tells the files of the package apart; the
// folders above it may be named anything, "journal" and "history" included. A file outside
// `from` is judged by all its names.
Names namesBelow(const fs::path& file, const fs::path& from,
                 const storage::PathAliasTable& aliases) {
    if (auto relative = storage::PathAlias::relative(file, from, aliases))
        return relative->components();
    Names names;
    for (const fs::path& part : file.relative_path())
        names.push_back(part.native());
    return names;
}

bool contains(const Names& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// A change record of a record journal: it lies in one of the journal's record folders and is
// named by its id.
bool isChangeRecord(const fs::path& file, const Names& names) {
    if (!contains(names, "journal")) return false;
    const std::string folder = file.parent_path().filename().native();
    if (folder != "active" && folder != "history" && folder != "attention") return false;
    return base::Uuid::parse(file.stem().native()).has_value();
}

base::JsonNode transform(const base::JsonNode& node, const LibraryPathMapping& mapping,
                         bool& changed) {
    auto moved = [&](const std::string& text) {
        std::optional<std::string> place = mapping.moved(text);
        if (!place) return text;
        changed = true;
        return std::move(*place);
    };
    if (const std::string* text = node.ifString()) return base::JsonNode(moved(*text));
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const base::JsonNode& element : *elements)
            out.push_back(transform(element, mapping, changed));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        std::vector<base::JsonMember> members;
        members.reserve(object->size());
        std::unordered_set<std::string> keys;
        for (const base::JsonMember& member : *object) {
            base::JsonNode value = transform(member.value, mapping, changed);
            std::string key = moved(member.key);
            if (!keys.insert(key).second)
                throw JournalError::invalidRecord("two keys of one object move to " + key);
            members.push_back({std::move(key), std::move(value)});
        }
        return base::JsonNode(base::JsonObject::fromMembers(std::move(members)));
    }
    return node;
}

}  // namespace

LibraryPathMapping PackageRelocation::mapping(const fs::path& from, const fs::path& to,
                                              bool wholeSupport) const {
    LibraryPathMapping mapping;
    mapping.aliases = aliases_;
    if (wholeSupport) {
        mapping.pairs.push_back({from, to});
        return mapping;
    }
    for (std::string_view member : InternalStorePackage::members)
        mapping.pairs.push_back({from / member, to / member});
    return mapping;
}

std::vector<fs::path> PackageRelocation::controlFiles(const fs::path& package,
                                                      std::string_view member) const {
    const fs::path folder = package / member;
    observeLegacyPathRead(folder);
    int fd;
    do {
        fd = storage::openNoSymlinks(*fs_, folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } while (fd == -EINTR);
    if (fd < 0) throwUnreadable(folder, fd);
    const storage::UniqueFd owned(*fs_, fd);
    std::vector<fs::path> files;
    Names relative;
    Walk(*fs_, member == "bubbles", files).folder(owned.get(), folder, relative);
    return files;
}

std::optional<std::string> PackageRelocation::rewrite(std::string_view bytes, const fs::path& from,
                                                      const fs::path& to) const {
    const base::JsonNode document = base::JsonReader::parse(bytes);
    bool changed = false;
    const base::JsonNode moved = transform(document, mapping(from, to, false), changed);
    // A document that names no place inside a member keeps its bytes, unsorted keys and
    // all: only files that change are written.
    if (!changed) return std::nullopt;
    return base::JsonWriter::write(moved, kCompactWrite);
}

std::optional<std::string> PackageRelocation::rewrite(std::string_view bytes, const fs::path& file,
                                                      const fs::path& from, const fs::path& to,
                                                      bool wholeSupport,
                                                      const JournalOnDisk& journalOnDisk,
                                                      const ReadRecord& readRecord) const {
    const LibraryPathMapping paths = mapping(from, to, wholeSupport);
    const Names names = namesBelow(file, from, *aliases_);
    const std::string folder = file.parent_path().filename().native();
    const std::string name = file.filename().native();
    const std::string extension = file.extension().native();

    std::string result;
    if (folder == "history" && !contains(names, "journal")) {
        result =
            paths.history(bytes, std::string_view(extension).substr(extension.empty() ? 0 : 1));
    } else if (isChangeRecord(file, names)) {
        result = rewriteRecord(file, from, to, wholeSupport, journalOnDisk, readRecord);
    } else if (name == "references.json") {
        result = paths.references(bytes);
    } else if (folder == "fixups" && extension == ".json") {
        // Only ".json" files of the folder are tickets.
        result = PathFixupTicket::relocated(bytes, paths);
    } else if (extension == ".jsonl") {
        // An append-only log is many documents, the last of which a crash may have cut
        // short: it is rewritten line by line, and a line that does not parse stays.
        result = paths.jsonLines(bytes);
    } else if (!wholeSupport) {
        std::optional<std::string> moved = rewrite(bytes, from, to);
        result = moved ? std::move(*moved) : std::string(bytes);
    } else {
        result = paths.json(bytes);
    }
    if (result == bytes) return std::nullopt;
    return result;
}

std::string PackageRelocation::rewriteRecord(const fs::path& file, const fs::path& from,
                                             const fs::path& to, bool wholeSupport,
                                             const JournalOnDisk& journalOnDisk,
                                             const ReadRecord& readRecord) const {
    const ChangeRecord record = readRecord ? readRecord() : LegacyRecordCodec::read(file, *fs_);
    const LibraryPathMapping paths = mapping(from, to, wholeSupport);

    fs::path package = from;
    if (wholeSupport &&
        contains(namesBelow(file, from, *aliases_), LibraryPaths::kInternalDataPackageName))
        package = from / LibraryPaths::kInternalDataPackageName;
    const StoreLayout layout{package / "bubbles"};

    fs::path journal;
    if (wholeSupport) {
        journal = file.parent_path().parent_path();
    } else {
        const storage::LibraryRoot root =
            storage::LibraryRoot::resolve(*fs_, RecordPath::location(record.library.fileRoot));
        journal = layout.journal(root);
    }
    if (journalOnDisk) journal = journalOnDisk(journal);

    const LegacyRecordRelocation relocation{
        .mapping = paths,
        .historyFolder = [&](const base::Uuid& bubble) { return layout.history(bubble); },
        .bytes =
            [&](const JournalContent& content) {
                return LegacyRecordCodec::bytes(content, journal, *fs_);
            },
        .preserveLibraryMoveHistory = !wholeSupport,
    };
    const std::string encoded =
        LegacyRecordCodec::encode(relocation.rewrite(record, /*relocatePaths=*/false));
    // The record keeps the form its journal writes (compact, sorted keys, "\/"), so that a
    // record once moved reads the same to a later relocation and is not written again.
    const base::JsonNode document = base::JsonReader::parse(encoded);
    base::JsonNode moved;
    if (wholeSupport) {
        moved = paths.value(document);
        if (moved == document) return encoded;
    } else {
        bool changed = false;
        moved = transform(document, paths, changed);
        if (!changed) return encoded;
    }
    return base::JsonWriter::write(moved, kRecordWrite);
}

std::optional<std::string> PackageRelocation::rewriteFile(const fs::path& file,
                                                          const fs::path& from,
                                                          const fs::path& to) const {
    observeLegacyPathRead(file);
    std::string bytes;
    try {
        bytes = storage::readAll(*fs_, file, kMaxControlFileBytes);
    } catch (const storage::StorageError& error) {
        throwCoreError(error, file);
    }
    return rewrite(bytes, file, from, to, /*wholeSupport=*/false, sameJournal,
                   [&] { return LegacyRecordCodec::read(file, *fs_); });
}

bool PackageRelocation::memberToMove(std::string_view member, const fs::path& from,
                                     const fs::path& to, bool migrated, const fs::path& shownFrom,
                                     const fs::path& shownTo) const {
    if (!PackageFormatGate::isPresent(*fs_, from / member)) return false;
    // The package says its migration is done, yet the old folder is still there: data in the
    // old place is left alone and reported.
    if (migrated) throw JournalError::conflict(shownFrom / member);
    // Two copies of a member are never merged.
    if (PackageFormatGate::isPresent(*fs_, to / member))
        throw JournalError::conflict(shownTo / member);
    return true;
}

void PackageRelocation::rewriteMember(
    std::string_view member, const fs::path& from, const fs::path& to,
    const std::function<void(const fs::path&, std::string)>& changed) const {
    // The integrity store keeps hashes and copies of files, no paths; its copies must stay
    // byte for byte what they were.
    if (member == "integrity") return;
    for (const fs::path& file : controlFiles(from, member)) {
        if (auto rewritten = rewriteFile(file, from, to)) changed(file, std::move(*rewritten));
    }
}

std::optional<std::string> PackageRelocation::readAppState(const fs::path& file) const {
    StorageFiles::requireNoSymlinks(*fs_, file);
    try {
        return storage::readAll(*fs_, file, kMaxAppStateBytes);
    } catch (const storage::StorageError& error) {
        if (error.kind() == storage::StorageError::Kind::io && error.errorNumber() == ENOENT)
            return std::nullopt;
        throwCoreError(error, file);
    }
}

std::optional<std::string> PackageRelocation::rewriteAppState(std::string_view bytes,
                                                              const fs::path& from,
                                                              const fs::path& to) const {
    try {
        return rewrite(bytes, from, to);
    } catch (const base::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace velto::core
