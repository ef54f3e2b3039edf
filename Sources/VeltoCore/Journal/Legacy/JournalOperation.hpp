#pragma once

// One file operation of a change record: its kind, the item it acts on and the arguments
// that kind uses. Reading checks JSON types and ranges only; an operation that lacks what
// its kind needs is refused when the journal validates or runs it.
//
// Locations are the path text of their file URL, as written: a folder URL's trailing "/" (a
// created folder's path) stays, so a record is written back as it was read.

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Legacy/JournalContent.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"

namespace velto::core {

class PlanJsonValue;

struct JournalOperation {
    // Cases in their declaration order; each one's text is its name.
    enum class Kind {
        move,
        mkdir,
        rmdir,
        write,
        marker,
        trash,
        restore,
        origin,
        copyTree,
        removeTree,
    };

    static std::string_view rawValue(Kind kind);
    // Exact, case-sensitive match of one of the ten names.
    static std::optional<Kind> kindFromRawValue(std::string_view text);
    // One of the ten names; dataCorrupted otherwise.
    static Kind decodeKind(const PlanJsonValue& value);

    Kind op = Kind::move;
    std::string path;
    std::optional<std::string> to;
    std::optional<JournalIdentity> identity;
    std::optional<JournalContent> content;
    // The digest alone.
    std::optional<JournalContent> previous;
    std::optional<std::string> trashURL;
    // Only the low nine bits are compared with the disk.
    std::optional<std::uint16_t> permissions;
    std::optional<JournalTreeManifest> manifest;
    std::optional<bool> completeMarker;

    friend bool operator==(const JournalOperation&, const JournalOperation&) = default;

    // What performing the operation leaves on disk, for the integrity baselines: a move or
    // restore moved `path` to `to`, a created or removed folder changed `path`, a file kind
    // wrote `path` (with the content's digest, none for a removal), a trash or tree removal
    // removed `path`, a tree copy copied to `to`. Locations without a trailing "/".
    // JournalError::invalidRecord for a move, restore or tree copy without `to`.
    StepEffect effect() const;

    // "op" and "path" always, the other keys when present; `previous` as its digest alone.
    void encode(base::JsonWriter& writer) const;
    // "op" and "path" required; "permissions" 0-65535; `previous` read as its digest alone.
    static JournalOperation decode(const PlanJsonValue& value);
};

}  // namespace velto::core
