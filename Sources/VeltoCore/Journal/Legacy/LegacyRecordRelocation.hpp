#pragma once

// Rewrites one stored change record for folders that moved: derives its Bubble relocations
// once, maps the paths inside the JSON files its steps write, lets the caller replace the
// identities it expects, and optionally maps every path the record holds.
//
// A pure transformation of a record value: reading stored contents and judging identities
// are the caller's functions, reading and writing record files the caller's too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Legacy/JournalContent.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"

namespace velto::core {

struct LegacyRecordRelocation {
    // The conversation history folder of a Bubble, spelled as the record's step paths spell it.
    using HistoryFolder = std::function<std::filesystem::path(const base::Uuid&)>;
    // The body of a stored content: its inline bytes or its blob.
    using Bytes = std::function<std::vector<std::uint8_t>(const JournalContent&)>;
    using Identity =
        std::function<std::optional<JournalIdentity>(const std::optional<JournalIdentity>&)>;

    LibraryPathMapping mapping;
    HistoryFolder historyFolder;
    Bytes bytes;
    // A record of a library move (its `libraryMove` present) comes back untouched.
    bool preserveLibraryMoveHistory = false;

    // The record as it reads at the new place; `record` itself is not changed. Identities
    // of the steps' operations and results and of the preconditions pass through `identity`
    // (the default keeps them). With `relocatePaths`, every "file:" or absolute path string
    // of the record is mapped as well.
    //
    // The relocations are derived from the fix-ups only when the record has none yet (an
    // empty list counts), so a record rewritten twice keeps its first derivation. A content
    // of a ".json" or ".jsonl" file other than "meta.json" is mapped (a file directly in a
    // "history" folder as a conversation file) and, when that changes it, kept inline with
    // its new digest; a body that does not decode stays as it was.
    //
    // Failures of `identity`, of `bytes`, of the mapping (other than a body that does not
    // decode) and of the record's coding pass on; no partial result exists.
    ChangeRecord rewrite(const ChangeRecord& record, bool relocatePaths,
                         const Identity& identity = keep) const;

    static std::optional<JournalIdentity> keep(const std::optional<JournalIdentity>& identity) {
        return identity;
    }

private:
    std::optional<JournalContent> content(const std::optional<JournalContent>& content,
                                          const std::string& path) const;
};

}  // namespace velto::core
