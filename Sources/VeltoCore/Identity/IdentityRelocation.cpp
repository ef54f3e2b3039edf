#include "VeltoCore/Identity/IdentityRelocation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Base64.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Identity/IdentityDatabaseRelocation.hpp"
#include "VeltoCore/Identity/IdentityRelocationGuards.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Package/PackageRelocation.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

bool hasParentComponent(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The content hash of the file, or nothing when no file is there.
std::optional<std::string> presentHash(storage::FileSystem& fileSystem, const fs::path& file) {
    try {
        return storage::ContentHash::sha256File(fileSystem, file);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io &&
            (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR)) {
            return std::nullopt;
        }
        throwCoreError(error, file);
    }
}

constexpr std::string_view kPackageName = "Velto Data.veltodata";
// Control files are read whole; a larger one is no control file this system wrote.
constexpr std::size_t kMaxControlFileBytes = std::size_t{1} << 30;

using Names = std::set<std::string_view>;

// The names of `file` below `from`: only they tell the support folder's files apart, the
// folders above it are the user's own and may be named anything. A file outside `from` is
// judged by all its names.
std::vector<std::string> namesBelow(const fs::path& file, const fs::path& from) {
    if (auto relative = storage::PathAlias::relative(file, from)) return relative->components();
    std::vector<std::string> names;
    for (const fs::path& part : file.relative_path())
        names.push_back(part.native());
    return names;
}

bool hasName(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// A change record of a record journal: in one of a journal's record folders, named by its id.
bool isChangeRecord(const fs::path& file, const fs::path& from) {
    if (!hasName(namesBelow(file, from), "journal")) return false;
    const std::string folder = file.parent_path().filename().native();
    if (folder != "active" && folder != "attention" && folder != "history") return false;
    return base::Uuid::parse(file.stem().native()).has_value();
}

std::string readControlFile(storage::FileSystem& fileSystem, const fs::path& file) {
    JournalTestHooks::consultReading(file);
    try {
        return storage::readAll(fileSystem, file, kMaxControlFileBytes);
    } catch (const StorageError& error) {
        throwCoreError(error, file);
    }
}

// `file`'s path below `from`, components joined by "/".
std::string relativeOf(const fs::path& file, const fs::path& from) {
    const fs::path url(storage::PathAlias::standardized(file.native()));
    const auto below = storage::PathAlias::relative(url, from);
    if (!below || below->isRoot()) throw JournalError::unsafePath(url);
    return below->string();
}

std::uint16_t permissionsOf(storage::FileSystem& fileSystem, const fs::path& file) {
    return static_cast<std::uint16_t>(StorageFiles::attributes(fileSystem, file).mode & 0777);
}

// Collects control files, every item reached through the descriptor of the folder that
// holds it.
class ControlFileListing {
public:
    explicit ControlFileListing(storage::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

    void members(const fs::path& folder) {
        const JournalItem holder =
            JournalItem::at(folder, fileSystem_, JournalItem::Access::status);
        if (!holder.exists()) return;
        if (holder.status().isSymlink()) throw JournalError::unsafePath(folder);
        if (!holder.status().isDirectory()) return;
        const PackageRelocation package(fileSystem_);
        for (std::string_view member : InternalStorePackage::members) {
            // The integrity store holds hashes of contents, never paths.
            if (member == "integrity") continue;
            const fs::path memberFolder = folder / member;
            const JournalItem item = JournalItem::at(memberFolder, fileSystem_);
            if (!item.exists()) continue;
            if (item.status().isSymlink()) throw JournalError::unsafePath(memberFolder);
            if (!item.status().isDirectory()) continue;
            for (const fs::path& file : package.controlFiles(folder, member))
                addListed(file, folder);
            if (member == "bubbles") bubbles(item);
        }
    }

    // A file named by the layout: collected when it is a regular file.
    void single(const fs::path& file) {
        JournalTestHooks::consultReading(file);
        const JournalItem item = JournalItem::at(file, fileSystem_, JournalItem::Access::status);
        if (!item.exists()) return;
        if (item.status().isSymlink()) throw JournalError::unsafePath(file);
        if (item.status().isRegular()) found_.insert(item.url().native());
    }

    // The JSON and JSON-lines files at any depth below `folder`, apart from what lies in or
    // below a folder of `excluded` or one whose name starts with "grant-".
    void tree(const fs::path& folder, const Names& excluded) {
        JournalTestHooks::consultReading(folder);
        const JournalItem item = JournalItem::at(folder, fileSystem_);
        if (!item.exists()) return;
        if (item.status().isSymlink()) throw JournalError::unsafePath(folder);
        if (!item.status().isDirectory()) return;
        walk(item, excluded);
    }

    void agents(const fs::path& folder) {
        const JournalItem item = JournalItem::at(folder, fileSystem_);
        if (!item.exists()) return;
        if (item.status().isSymlink()) throw JournalError::unsafePath(folder);
        if (!item.status().isDirectory()) return;
        for (const JournalItem::Child& child : item.children()) {
            const fs::path extension = fs::path(child.name).extension();
            if (extension != ".json" && extension != ".sh") continue;
            JournalTestHooks::consultReading(item.url() / child.name);
            const JournalItem entry = item.child(child, JournalItem::Access::status);
            if (!entry.exists()) continue;
            if (entry.status().isSymlink()) throw JournalError::unsafePath(entry.url());
            if (entry.status().isRegular()) found_.insert(entry.url().native());
        }
    }

    // Every regular file directly in the folder, whatever its name; links are passed over.
    void programs(const fs::path& folder) {
        const JournalItem item = JournalItem::at(folder, fileSystem_);
        if (!item.exists()) return;
        if (item.status().isSymlink()) throw JournalError::unsafePath(folder);
        if (!item.status().isDirectory()) return;
        for (const JournalItem::Child& child : item.children()) {
            const JournalItem entry = item.child(child, JournalItem::Access::status);
            if (entry.exists() && entry.status().isRegular()) found_.insert(entry.url().native());
        }
    }

    std::vector<fs::path> take() const { return {found_.begin(), found_.end()}; }

private:
    // A file the package relocation listed, which takes names as they come: an edit must
    // name its file unmistakably, so a name that is no text, or a second spelling of a path
    // already listed, is refused as the journal refuses it in its own folders.
    // Only the names below `folder` are judged: the folders above are the user's own.
    void addListed(const fs::path& file, const fs::path& folder) {
        const std::string_view below =
            std::string_view(file.native())
                .substr(std::min(folder.native().size(), file.native().size()));
        if (!base::isValidUtf8(below)) throw JournalError::unsafePath(file);
        if (!composed_.insert(folder.native() + base::normalizeNFC(below)).second) {
            throw JournalError::conflict(file);
        }
        found_.insert(file.native());
    }

    void bubbles(const JournalItem& folder) {
        static const Names engineExcluded{"node_modules", "cache", "snapshot"};
        for (const JournalItem::Child& child : folder.children()) {
            const JournalItem bubble = folder.child(child, JournalItem::Access::status);
            if (!bubble.exists() || !bubble.status().isDirectory()) continue;
            single(bubble.url() / "origin.json");
            tree(bubble.url() / "engine-state", engineExcluded);
        }
    }

    void walk(const JournalItem& folder, const Names& excluded) {
        for (const JournalItem::Child& child : folder.children()) {
            if (excluded.contains(child.name) || child.name.starts_with("grant-")) continue;
            JournalTestHooks::consultReading(folder.url() / child.name);
            const bool maybeFolder = child.type == DT_DIR || child.type == DT_UNKNOWN;
            const JournalItem entry = folder.child(
                child, maybeFolder ? JournalItem::Access::content : JournalItem::Access::status);
            if (!entry.exists()) continue;
            if (entry.status().isSymlink()) throw JournalError::unsafePath(entry.url());
            if (entry.status().isDirectory()) {
                walk(entry, excluded);
                continue;
            }
            // A FIFO, socket or device holds no stored paths, and reading one could block.
            if (!entry.status().isRegular()) continue;
            const fs::path extension = fs::path(child.name).extension();
            if (extension == ".json" || extension == ".jsonl") found_.insert(entry.url().native());
        }
    }

    storage::FileSystem& fileSystem_;
    // Ordered by the path's text, as the plan visits them.
    std::set<std::string> found_;
    // The files the package relocation listed: the folder listed, then the composed
    // spelling of the rest.
    std::set<std::string> composed_;
};

}  // namespace

void IdentityRelocation::Edit::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("relative");
    writer.string(relative);
    writer.key("before");
    writer.string(before);
    writer.key("data");
    writer.string(base::Base64::encode(data));
    writer.key("permissions");
    writer.number(permissions);
    if (remove) {
        writer.key("remove");
        writer.boolean(*remove);
    }
    writer.endObject();
}

IdentityRelocation::Edit IdentityRelocation::Edit::decode(const PlanJsonValue& value) {
    Edit edit;
    edit.relative = value.required("relative").string();
    edit.before = value.required("before").string();
    const std::vector<std::uint8_t> data = value.required("data").base64();
    edit.data.assign(data.begin(), data.end());
    edit.permissions = value.required("permissions").uint16();
    if (auto remove = value.optional("remove")) edit.remove = remove->boolean();
    return edit;
}

std::string IdentityRelocation::Edit::json() const {
    base::JsonWriter writer(base::JsonWriteOptions{.escapeSlashes = true});
    encode(writer);
    return writer.take();
}

fs::path IdentityRelocation::Edit::file(const fs::path& folder,
                                        storage::FileSystem& fileSystem) const {
    if (relative.empty() || relative.front() == '/' || hasParentComponent(relative)) {
        throw JournalError::invalidRecord("relocation edit path \"" + relative + "\"");
    }
    const fs::path url(storage::PathAlias::standardized((folder / relative).native()));
    // Standardising drops "." and empty components, so a path written with them no longer
    // reads back as it was written.
    const auto below = storage::PathAlias::relative(url, folder);
    if (!below || below->string() != relative) {
        throw JournalError::invalidRecord("relocation edit path \"" + relative + "\"");
    }
    StorageFiles::requireNoSymlinks(fileSystem, url);
    return url;
}

bool IdentityRelocation::Edit::applied(const fs::path& url, storage::FileSystem& fileSystem,
                                       std::string_view after) const {
    if (removes()) {
        const std::optional<std::string> present = presentHash(fileSystem, url);
        if (!present) return true;
        if (*present != before) throw JournalError::conflict(url);
        return false;
    }
    const std::string present = StorageFiles::hash(fileSystem, url);
    if (present == after) return true;
    if (present != before) throw JournalError::conflict(url);
    return false;
}

void IdentityRelocation::Edit::apply(const fs::path& folder,
                                     const storage::StorageEnvironment& environment) const {
    storage::FileSystem& fileSystem = *environment.fileSystem;
    const fs::path url = file(folder, fileSystem);
    if (applied(url, fileSystem, removes() ? std::string() : storage::ContentHash::sha256(data)))
        return;

    if (!removes()) {
        try {
            storage::Writability::check(fileSystem, url);
            storage::Directories(environment).create(url.parent_path());
            storage::AtomicFile(environment)
                .write(data, url, storage::Durability::full,
                       storage::CreationMode::exact(permissions), storage::Staging::unique());
        } catch (const StorageError& error) {
            throwCoreError(error, url);
        }
        return;
    }

    try {
        storage::AtomicFile(environment).remove(url, storage::Durability::visible);
    } catch (const StorageError& error) {
        throwCoreError(error, url);
    }
    StorageFiles(environment).syncDirectory(url.parent_path());
}

std::vector<fs::path> IdentityRelocation::controlFiles(const fs::path& root,
                                                       storage::FileSystem& fileSystem) {
    ControlFileListing listing(fileSystem);
    listing.members(root);
    listing.members(root / kPackageName);
    listing.single(root / "settings.json");
    listing.single(root / "state.json");
    listing.tree(root / "engine-cache", {"node_modules", "_cacache", "_logs"});
    listing.tree(root / ".store-migration", {"blobs", "snapshot"});
    listing.agents(root / "agents");
    listing.programs(root / "agents" / "bin");
    return listing.take();
}

std::optional<std::string> IdentityRelocation::script(std::string_view bytes, const fs::path& from,
                                                      const fs::path& to) {
    if (!base::isValidUtf8(bytes)) return std::nullopt;
    const std::string old = storage::PathAlias::standardized(from.native());
    const std::string now = storage::PathAlias::standardized(to.native());
    std::string text(bytes);
    // Only where a separator or a closing quote ends the old path: "/old-support-2" or a
    // path that merely starts with the same letters stays.
    for (const char follower : {'/', '"', '\''}) {
        const std::string pattern = old + follower;
        const std::string replacement = now + follower;
        std::string out;
        out.reserve(text.size());
        std::size_t start = 0;
        for (std::size_t at = text.find(pattern); at != std::string::npos;
             at = text.find(pattern, start)) {
            out.append(text, start, at - start);
            out += replacement;
            start = at + pattern.size();
        }
        out.append(text, start, std::string::npos);
        text = std::move(out);
    }
    if (text == bytes) return std::nullopt;
    return text;
}

std::optional<std::string> IdentityRelocation::jsonLines(std::string_view bytes,
                                                         const LibraryPathMapping& mapping) {
    std::string rewritten = mapping.jsonLines(bytes);
    if (rewritten == bytes) return std::nullopt;
    return rewritten;
}

std::optional<std::string> IdentityRelocation::rewrite(std::string_view bytes, const fs::path& file,
                                                       const fs::path& from, const fs::path& to,
                                                       storage::FileSystem& fileSystem) {
    const std::vector<std::string> names = namesBelow(file, from);
    const std::string extension = file.extension().native();
    const LibraryPathMapping mapping{{{from, to}}};

    if (extension == ".sh" || hasName(names, "bin")) return script(bytes, from, to);
    if (hasName(names, "engine-state") && extension == ".json" && base::isValidUtf8(bytes)) {
        std::string moved = IdentityDatabaseRelocation::structuredJSON(bytes, mapping);
        if (moved == bytes) return std::nullopt;
        return moved;
    }
    if (extension == ".jsonl" && file.parent_path().filename() != "history") {
        return jsonLines(bytes, mapping);
    }
    return PackageRelocation(fileSystem)
        .rewrite(bytes, file, from, to, /*wholeSupport=*/true, PackageRelocation::sameJournal,
                 [&] { return LegacyRecordCodec::read(file, fileSystem); });
}

std::vector<IdentityRelocation::Edit> IdentityRelocation::plan(
    const fs::path& from, const fs::path& to, const storage::StorageEnvironment& environment) {
    storage::FileSystem& fileSystem = *environment.fileSystem;
    const std::vector<fs::path> files = controlFiles(from, fileSystem);

    std::vector<Edit> edits = IdentityDatabaseRelocation::edits(from, to, environment);
    for (const fs::path& file : files) {
        const std::string bytes = readControlFile(fileSystem, file);
        std::optional<std::string> result = rewrite(bytes, file, from, to, fileSystem);
        if (!result || *result == bytes) continue;
        Edit edit;
        edit.relative = relativeOf(file, from);
        edit.before = storage::ContentHash::sha256(bytes);
        edit.data = std::move(*result);
        edit.permissions = permissionsOf(fileSystem, file);
        edits.push_back(std::move(edit));
    }

    const IdentityRelocationGuards guards(edits, from, fileSystem);
    for (const fs::path& file : files) {
        if (!isChangeRecord(file, from)) continue;
        const std::string bytes = readControlFile(fileSystem, file);
        const std::string relative = relativeOf(file, from);
        const auto planned = std::ranges::find(edits, relative, &Edit::relative);
        // A record rewritten for its paths is guarded as rewritten; its edit still expects
        // the bytes that lie on disk.
        const std::string& base = planned != edits.end() ? planned->data : bytes;
        std::string guarded = guards.rewrite(base);
        if (guarded == base) continue;
        if (planned != edits.end()) {
            planned->data = std::move(guarded);
            continue;
        }
        Edit edit;
        edit.relative = relative;
        edit.before = storage::ContentHash::sha256(bytes);
        edit.data = std::move(guarded);
        edit.permissions = permissionsOf(fileSystem, file);
        edits.push_back(std::move(edit));
    }

    return ordered(std::move(edits));
}

std::vector<IdentityRelocation::Edit> IdentityRelocation::ordered(std::vector<Edit> edits) {
    std::ranges::stable_sort(edits, std::less<>{}, &Edit::relative);
    const auto twice = std::ranges::adjacent_find(edits, std::equal_to<>{}, &Edit::relative);
    if (twice != edits.end()) {
        throw JournalError::invalidRecord("two relocation edits for \"" + twice->relative + "\"");
    }
    return edits;
}

void IdentityRelocation::preflightMember(std::string_view member, const fs::path& from,
                                         const fs::path& via, const fs::path& to,
                                         storage::FileSystem& fileSystem) {
    if (member == "integrity") return;
    const PackageRelocation package(fileSystem);
    // Where a place below `via` lies while nothing has moved yet: the same place below `from`.
    const auto stillBelowFrom = [&](const fs::path& url) {
        return storage::PathAlias::rebase(url, via, from);
    };
    for (const fs::path& file : package.controlFiles(from, member)) {
        // The move itself would refuse the name.
        if (!base::isValidUtf8(std::string_view(file.native()).substr(from.native().size()))) {
            throw JournalError::unsafePath(file);
        }
        const std::string bytes = readControlFile(fileSystem, file);
        const std::optional<std::string> moved = rewrite(bytes, file, from, via, fileSystem);
        const fs::path afterMove = storage::PathAlias::rebase(file, from, via);
        package.rewrite(moved ? std::string_view(*moved) : std::string_view(bytes), afterMove, via,
                        to, /*wholeSupport=*/false, stillBelowFrom, [&] {
                            if (!moved) return LegacyRecordCodec::read(file, fileSystem);
                            // Already relocated and merged with its companion by the first
                            // rewrite: a companion on disk must not be merged a second time.
                            return LegacyRecordCodec::decode(*moved, file,
                                                             [] { return std::nullopt; });
                        });
    }
}

}  // namespace velto::core
