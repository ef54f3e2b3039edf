#include "VeltoCore/Library/Move/LibraryMoveLocator.hpp"

#include <cerrno>

#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::PathAlias;
using storage::PathAliasTable;
using storage::StorageError;

namespace {

// Records may come from a system where "/var" and "/tmp" are links into "/private": both
// spellings are one place here.
std::string compared(const fs::path& path) {
    return PathAlias::canonical(path.native(), PathAliasTable::macOS());
}

// Why a failure to read a locator means the file cannot hold a record (it is kept for the
// recovery), or nothing when the failure says nothing about the file.
std::optional<std::string> damageOf(const StorageError& error) {
    if (error.kind() == StorageError::Kind::symbolicLink) return "symbolic link";
    if (error.kind() != StorageError::Kind::io) return std::nullopt;
    switch (error.errorNumber()) {
        case EINVAL:
        case EISDIR:
            return "not a regular file";
        case EFBIG:
            return "too large";
        case ELOOP:
            return "symbolic link";
        default:
            return std::nullopt;
    }
}

}  // namespace

const char* invariantName(LibraryMoveInvariant invariant) {
    switch (invariant) {
        case LibraryMoveInvariant::locator:
            return "locator";
        case LibraryMoveInvariant::oldStorage:
            return "oldStorage";
        case LibraryMoveInvariant::newStorage:
            return "newStorage";
    }
    return "";
}

LibraryRecoveryFacts LibraryMoveLocatorReading::recoveryFacts(
    std::string reason, LibraryRecoveryFacts::Next next) const {
    if (!move) return LibraryRecoveryFacts(file.native(), std::move(reason));
    return LibraryRecoveryFacts(file.native(), move->id, move->from.native(), move->to.native(),
                                std::move(reason), std::move(next));
}

fs::path LibraryMoveLocator::file(const StoreLayout& layout, const base::Uuid& id) {
    return layout.libraryMoves() / LibraryMove::locatorFileName(id);
}

fs::path LibraryMoveLocator::storageOf(const StoreLayout& layout, const fs::path& folder,
                                       storage::FileSystem& fs) {
    return layout.libraryStorage(storage::LibraryRoot::resolve(fs, folder));
}

std::vector<LibraryMoveInvariant> LibraryMoveLocator::broken(const LibraryMove& move,
                                                             const fs::path& readFrom,
                                                             const StoreLayout& layout,
                                                             storage::FileSystem& fs) {
    std::vector<LibraryMoveInvariant> broken;
    if (compared(move.locator) != compared(readFrom))
        broken.push_back(LibraryMoveInvariant::locator);
    if (compared(move.oldStorage) != compared(storageOf(layout, move.from, fs)))
        broken.push_back(LibraryMoveInvariant::oldStorage);
    if (compared(move.newStorage) != compared(storageOf(layout, move.to, fs)))
        broken.push_back(LibraryMoveInvariant::newStorage);
    return broken;
}

void LibraryMoveLocator::write(const LibraryMove& move,
                               const storage::StorageEnvironment& environment) {
    storage::FileSystem& fs = *environment.fileSystem;
    const fs::path target = PathAlias::standardized(move.locator);
    storage::PathGuard::requireNoSymlinks(fs, target);
    const fs::path folder = target.parent_path();
    storage::Directories(environment).create(folder);

    // The record is made durable under a hidden name first and then renamed to its own name
    // without replacing anything, so that no locator is ever written over.
    const fs::path staged = folder / ("." + target.filename().native() + ".staged");
    const storage::AtomicFile files(environment);
    files.write(move.locatorText(), staged, storage::Durability::full);
    try {
        files.rename(staged, target);
    } catch (...) {
        try {
            files.remove(staged, storage::Durability::visible);
        } catch (const StorageError&) {
            // A staged copy left behind is a hidden file that no reader takes for a locator.
        }
        throw;
    }
}

std::optional<LibraryMoveLocatorReading> LibraryMoveLocator::read(const fs::path& file,
                                                                  const StoreLayout& layout,
                                                                  storage::FileSystem& fs) {
    LibraryMoveLocatorReading reading{.file = file};
    std::string text;
    try {
        text = storage::readAll(fs, file, kMaxBytes);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOENT)
            return std::nullopt;
        std::optional<std::string> damage = damageOf(error);
        if (!damage) throw;
        reading.damage = std::move(*damage);
        return reading;
    }
    try {
        reading.move = LibraryMove::fromLocatorText(text);
    } catch (const DecodingError& error) {
        reading.damage = error.what();
        return reading;
    }
    reading.broken = broken(*reading.move, file, layout, fs);
    return reading;
}

}  // namespace velto::core
