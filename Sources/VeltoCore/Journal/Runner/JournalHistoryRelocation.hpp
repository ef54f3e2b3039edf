#pragma once

// Rewrites one stored change record of a journal for a move of the whole library, so that
// older records keep working at the new place: their paths name the new places, and, when
// the library is copied rather than renamed, the identities bound to an item's device,
// inode and birth time (which a copy does not keep) become identities of the content: a
// folder's tree manifest or a file's SHA-256.
//
// Runs while the move is planned, before anything has moved, so the items of the library
// are still at their old places and what is read there is what the copy will carry. Nothing
// is written here: the rewritten records reach the disk as write steps of the move.

#include <optional>

#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"

namespace velto::core {

struct JournalHistoryRelocation {
    // The old and new roots of the move.
    LibraryPathMapping mapping;
    // Only its paths serve: the journal folder's current place (for stored contents) and the
    // internal store (for the Bubbles' history folders).
    StepRunner runner;
    // The move copies the library: its plan already copies the library root.
    bool copying = false;
    // A record of an earlier library move comes back unchanged.
    bool preserveLibraryMoveHistory = false;

    // The record as it must read after the move. With `copying`, an identity that holds a
    // generation is replaced by the content of the item it still matches at the first of
    // the record's step locations that the move relocates (each step's path, then the
    // destination of its operation and of its result, then where its result put an item in
    // the trash); the marker and the generation are not carried over. An identity whose item
    // is found nowhere, or no longer matches, stays as it was.
    //
    // A symbolic link met at a location is JournalError::unsafePath and never followed; a
    // FIFO, device or socket cannot be hashed (JournalError::io, or unsafePath inside a
    // folder), nor can a folder that holds a completion marker (JournalError::conflict).
    // These errors, and those of reading stored contents and of the record's coding, pass
    // on unchanged.
    ChangeRecord rewrite(const ChangeRecord& record, bool relocatePaths) const;

private:
    std::optional<JournalIdentity> contentIdentity(
        const std::optional<JournalIdentity>& identity,
        const std::vector<std::filesystem::path>& candidates) const;
};

}  // namespace velto::core
