#include "VeltoCore/Identity/IdentityDatabaseRelocation.hpp"

#include "VeltoCore/Library/LibraryPaths.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"
#include "VeltoStorage/Database/SQLiteStatement.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::SQLiteConnection;
using storage::SQLiteStatement;
using storage::StorageError;

// The columns rewritten in each table: paths, and JSON documents that hold paths.
constexpr std::array<std::string_view, 3> kPathColumns = {"directory", "worktree", "data"};
constexpr std::string_view kDocumentColumn = "data";
// A folder the agent's databases live below.
constexpr std::array<std::string_view, 2> kDatabaseFolders = {"engine-state", "profiles"};
// What a database may grow to before its copy is no longer held in memory.
constexpr std::size_t kMaxDatabaseBytes = std::size_t{1} << 40;

const base::Logger& logger() {
    static const base::Logger instance("IdentityMigration");
    return instance;
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

// The database and its write-ahead-log side files, in the order the plan names them.
std::array<fs::path, 3> familyOf(const fs::path& database) {
    return {database, withSuffix(database, "-wal"), withSuffix(database, "-shm")};
}

// The scratch copy and every file SQLite may leave beside it: its side files in WAL mode,
// and the rollback journal of a transaction that was cut short.
std::array<fs::path, 4> scratchFamilyOf(const fs::path& scratch) {
    return {scratch, withSuffix(scratch, "-wal"), withSuffix(scratch, "-shm"),
            withSuffix(scratch, "-journal")};
}

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::ranges::find(names, name) != names.end();
}

bool isMissing(const StorageError& error) {
    return error.kind() == StorageError::Kind::io &&
           (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR);
}

// The content hash of the file, or nothing when no file is there.
std::optional<std::string> presentHash(storage::FileSystem& fileSystem, const fs::path& file) {
    try {
        return storage::ContentHash::sha256File(fileSystem, file);
    } catch (const StorageError& error) {
        if (isMissing(error)) return std::nullopt;
        throwCoreError(error, file);
    }
}

std::string readWhole(storage::FileSystem& fileSystem, const fs::path& file) {
    try {
        return storage::readAll(fileSystem, file, kMaxDatabaseBytes);
    } catch (const StorageError& error) {
        throwCoreError(error, file);
    }
}

void removeIfPresent(const storage::StorageEnvironment& environment, const fs::path& file) {
    try {
        storage::AtomicFile(environment).remove(file, storage::Durability::visible);
    } catch (const StorageError& error) {
        if (isMissing(error)) return;
        throwCoreError(error, file);
    }
}

void removeScratch(const storage::StorageEnvironment& environment, const fs::path& scratch) {
    for (const fs::path& file : scratchFamilyOf(scratch))
        removeIfPresent(environment, file);
}

// Whether the file lies in a folder named like the agent's state folders, judged by the
// path below the support folder only: the folders above it are the user's own.
bool inDatabaseFolder(const fs::path& file, const fs::path& from) {
    const auto below = storage::PathAlias::relative(file, from);
    if (!below) return false;
    return std::ranges::any_of(below->components(), [](const std::string& component) {
        return isOneOf(component, kDatabaseFolders);
    });
}

base::JsonNode rewritten(const base::JsonNode& node, bool path, const LibraryPathMapping& mapping,
                         bool& changed) {
    if (const std::string* text = node.ifString()) {
        if (!path) return node;
        std::string moved = mapping.string(*text);
        if (moved == *text) return node;
        changed = true;
        return base::JsonNode(std::move(moved));
    }
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const base::JsonNode& element : *elements)
            out.push_back(rewritten(element, path, mapping, changed));
        return base::JsonNode(std::move(out));
    }
    if (const base::JsonObject* object = node.ifObject()) {
        base::JsonObject out = *object;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool pathKey = isOneOf(std::string_view(object->members()[i].key),
                                         IdentityDatabaseRelocation::pathKeys);
            out.valueAt(i) = rewritten(out.valueAt(i), pathKey, mapping, changed);
        }
        return base::JsonNode(std::move(out));
    }
    return node;
}

// Rewrites one column of one table in the scratch copy; whether a row changed.
bool rewriteColumn(const std::shared_ptr<SQLiteConnection>& copy, std::string_view table,
                   std::string_view column, const LibraryPathMapping& mapping) {
    const bool document = column == kDocumentColumn;
    // The new values are collected first: updating rows of a table while a scan of it is
    // still running may meet a row twice or miss one.
    std::vector<std::pair<std::int64_t, std::string>> updates;
    std::size_t unreadable = 0;
    {
        SQLiteStatement select(
            copy, fmt::format(R"(SELECT rowid, "{0}" FROM "{1}" WHERE "{0}" IS NOT NULL)", column,
                              table));
        int result = select.step();
        for (; result == SQLITE_ROW; result = select.step()) {
            const std::optional<std::string_view> value = select.text(1);
            if (!value) continue;
            std::string moved;
            if (document) {
                try {
                    moved = IdentityDatabaseRelocation::structuredJSON(*value, mapping);
                } catch (const base::JsonError&) {
                    // A value that is no JSON document holds no path this rewrite could find;
                    // failing the plan for it would stop every start-up for good.
                    ++unreadable;
                    continue;
                }
            } else {
                moved = mapping.string(*value);
            }
            if (moved != *value) updates.emplace_back(select.integer(0), std::move(moved));
        }
        if (result != SQLITE_DONE) throw copy->lastError();
    }
    if (unreadable > 0) {
        logger().notice("{} \"{}\" values of table {} in {} are not JSON and keep their text",
                        unreadable, column, table, base::priv(copy->url().string()));
    }
    if (updates.empty()) return false;
    SQLiteStatement update(copy,
                           fmt::format(R"(UPDATE "{}" SET "{}"=? WHERE rowid=?)", table, column));
    for (auto& [rowid, text] : updates) {
        update.rebind({storage::DatabaseValue::text(std::move(text)),
                       storage::DatabaseValue::integer(rowid)});
        update.run();
    }
    return true;
}

bool rewriteTable(const std::shared_ptr<SQLiteConnection>& copy, std::string_view table,
                  const LibraryPathMapping& mapping) {
    bool changed = false;
    // A table that does not exist has no columns, so it is skipped like one without paths.
    for (const storage::DatabaseRow& row :
         copy->query(fmt::format(R"(PRAGMA table_info("{}"))", table))) {
        if (row.size() < 2) continue;
        const std::string* name = row[1].asText();
        if (name == nullptr || !isOneOf(std::string_view(*name), kPathColumns)) continue;
        changed = rewriteColumn(copy, table, *name, mapping) || changed;
    }
    return changed;
}

class DatabaseSearch {
public:
    DatabaseSearch(const fs::path& from, const fs::path& to,
                   const storage::StorageEnvironment& environment)
        : from_(from), to_(to), environment_(environment) {}

    void search(const fs::path& root) {
        storage::FileSystem& fileSystem = *environment_.fileSystem;
        StorageFiles::requireNoSymlinks(fileSystem, root);
        const JournalItem item = JournalItem::at(root, fileSystem);
        if (!item.exists()) return;
        if (!item.status().isDirectory()) throw JournalError::unsafePath(root);
        walk(item);
    }

    std::vector<IdentityRelocation::Edit> take() { return std::move(edits_); }

private:
    void walk(const JournalItem& folder) {
        for (const JournalItem::Child& child : folder.children()) {
            if (isOneOf(std::string_view(child.name), IdentityDatabaseRelocation::excludedNames)) {
                continue;
            }
            // Only what may be a folder is opened for listing; everything else is examined.
            const bool maybeFolder = child.type == DT_DIR || child.type == DT_UNKNOWN;
            const JournalItem entry = folder.child(
                child, maybeFolder ? JournalItem::Access::content : JournalItem::Access::status);
            if (!entry.exists() || entry.status().isSymlink()) continue;
            if (entry.status().isDirectory()) {
                walk(entry);
                continue;
            }
            if (child.name == IdentityDatabaseRelocation::databaseName &&
                entry.status().isRegular() && inDatabaseFolder(entry.url(), from_)) {
                for (auto& edit :
                     IdentityDatabaseRelocation::relocate(entry.url(), from_, to_, environment_))
                    edits_.push_back(std::move(edit));
            }
        }
    }

    const fs::path& from_;
    const fs::path& to_;
    const storage::StorageEnvironment& environment_;
    std::vector<IdentityRelocation::Edit> edits_;
};

}  // namespace

IdentityDatabaseRelocation::Failure::Failure(Kind kind, std::string description)
    : base::Error(std::move(description)), kind_(kind) {}

IdentityDatabaseRelocation::Failure IdentityDatabaseRelocation::Failure::database(
    std::string detail) {
    return Failure(Kind::database,
                   detail.empty() ? "agent database failure" : "agent database failure: " + detail);
}

fs::path IdentityDatabaseRelocation::scratchOf(const fs::path& database) {
    return withSuffix(database, "." + std::string(scratchExtension));
}

std::array<fs::path, 3> IdentityDatabaseRelocation::searchRoots() {
    return {fs::path("agents/profiles"), fs::path("bubbles"),
            fs::path(LibraryPaths::kInternalDataPackageName) / "bubbles"};
}

std::vector<IdentityRelocation::Edit> IdentityDatabaseRelocation::edits(
    const fs::path& from, const fs::path& to, const storage::StorageEnvironment& environment) {
    DatabaseSearch search(from, to, environment);
    for (const fs::path& root : searchRoots())
        search.search(fs::path(storage::PathAlias::standardized((from / root).native())));
    return search.take();
}

std::vector<IdentityRelocation::Edit> IdentityDatabaseRelocation::relocate(
    const fs::path& database, const fs::path& from, const fs::path& to,
    const storage::StorageEnvironment& environment) {
    storage::FileSystem& fileSystem = *environment.fileSystem;
    const std::array<fs::path, 3> family = familyOf(database);

    // What the database and its log held before the copy: if either changes until the copy
    // is taken, the copy may not hold what the live database holds, and the plan stops.
    // The "-shm" index is rewritten by every reader, this one included.
    std::array<std::optional<std::string>, 2> remembered;
    for (std::size_t i = 0; i < family.size(); ++i) {
        StorageFiles::requireNoSymlinks(fileSystem, family[i]);
        if (i < remembered.size()) remembered[i] = presentHash(fileSystem, family[i]);
    }

    const fs::path scratch = scratchOf(database);
    for (const fs::path& file : scratchFamilyOf(scratch)) {
        StorageFiles::requireNoSymlinks(fileSystem, file);
        removeIfPresent(environment, file);
    }

    const LibraryPathMapping mapping{{{from, to}}};
    bool changed = false;
    std::string copied;
    try {
        changed = snapshot(database, scratch, mapping);
        copied = readWhole(fileSystem, scratch);
    } catch (...) {
        // A failed removal is thrown in place of the failure that led to it.
        removeScratch(environment, scratch);
        throw;
    }
    removeScratch(environment, scratch);
    if (!changed) return {};

    for (std::size_t i = 0; i < remembered.size(); ++i) {
        if (presentHash(fileSystem, family[i]) != remembered[i]) {
            throw JournalError::conflict(family[i]);
        }
    }

    std::vector<IdentityRelocation::Edit> edits;
    for (std::size_t i = 0; i < family.size(); ++i) {
        const std::optional<std::string> hash =
            i < remembered.size() ? remembered[i] : presentHash(fileSystem, family[i]);
        if (!hash) continue;
        const fs::path url(storage::PathAlias::standardized(family[i].native()));
        const auto below = storage::PathAlias::relative(url, from);
        if (!below || below->isRoot()) throw JournalError::unsafePath(url);
        const storage::FileStatus status = StorageFiles::attributes(fileSystem, url);
        IdentityRelocation::Edit edit;
        edit.relative = below->string();
        edit.before = *hash;
        edit.permissions = static_cast<std::uint16_t>(status.mode & 0777);
        if (i == 0) {
            edit.data = std::move(copied);
            edit.remove = false;
        } else {
            edit.remove = true;
        }
        edits.push_back(std::move(edit));
    }
    return edits;
}

bool IdentityDatabaseRelocation::snapshot(const fs::path& database, const fs::path& scratch,
                                          const LibraryPathMapping& mapping) {
    try {
        // Links were refused on both paths before; SQLite opens them again by name and must
        // not follow one swapped in since.
        const std::shared_ptr<SQLiteConnection> live = SQLiteConnection::open(
            database, storage::systemPath(database), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
        const std::shared_ptr<SQLiteConnection> copy = SQLiteConnection::open(
            scratch, storage::systemPath(scratch),
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
        // The copy is read back and written by the plan with full durability; syncing it
        // here would only slow the copy down.
        copy->execute("PRAGMA synchronous=OFF");
        live->backupInto(*copy);
        live->close();

        // A single file, so that its bytes alone are the whole database.
        const std::vector<storage::DatabaseRow> mode = copy->query("PRAGMA journal_mode=DELETE");
        if (mode.size() != 1 || mode[0].empty() || mode[0][0].asText() == nullptr ||
            *mode[0][0].asText() != "delete") {
            throw Failure::database("the copy of " + database.string() +
                                    " stays in another journal mode");
        }
        // One transaction for every update: a commit per row takes minutes on a large database.
        copy->execute("BEGIN IMMEDIATE");
        bool changed = false;
        for (std::string_view table : tables)
            changed = rewriteTable(copy, table, mapping) || changed;
        copy->execute("COMMIT");
        copy->close();
        return changed;
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink ||
            error.kind() == StorageError::Kind::invalidRelativePath) {
            throwCoreError(error, database);
        }
        throw Failure::database(error.what());
    }
}

std::string IdentityDatabaseRelocation::structuredJSON(std::string_view text,
                                                       const LibraryPathMapping& mapping) {
    // A database holds many documents: one reader per thread keeps its buffers between them.
    thread_local base::JsonReader reader;
    const base::JsonNode decoded = reader.read(text);
    bool changed = false;
    const base::JsonNode moved = rewritten(decoded, false, mapping, changed);
    if (!changed) return std::string(text);
    const std::vector<std::uint8_t> bytes = EditorFiles::json(moved);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace velto::core
