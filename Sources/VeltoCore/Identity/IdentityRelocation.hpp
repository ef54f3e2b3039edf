#pragma once

// Still to grow: the relocation plan itself (control files, their rewrites, the record guards).
//
// The stored paths of the test edition's support folder are rewritten before the folder
// moves, as whole-file edits planned from its contents. An edit remembers the content its
// file had when planned, so applying it refuses a file that changed since, and an edit that
// already took effect is recognised by the new content and left alone: applying the plan
// again after an interruption does no harm.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class PlanJsonValue;

struct IdentityRelocation {
    // One whole-file edit of the plan.
    struct Edit {
        // The file below the support folder, components joined by "/".
        std::string relative;
        // SHA-256 of the file's content when planned (64 lowercase hex characters).
        std::string before;
        // The whole new content, as bytes; empty for a removal. Held as a string so that a
        // database copy read from disk becomes an edit without being copied again.
        std::string data;
        // The file's permission bits when planned; a written file gets exactly these.
        std::uint16_t permissions = 0;
        // Present only for the database edits: true for a side file that is removed.
        std::optional<bool> remove;

        friend bool operator==(const Edit&, const Edit&) = default;

        bool removes() const { return remove.value_or(false); }

        // Keys in the order "relative", "before", "data" (Base64), "permissions", then
        // "remove" only when present. The writer's options decide the rest of the form.
        void encode(base::JsonWriter& writer) const;
        // DecodingError for a missing key, a wrong type, data that is not canonical Base64 or
        // permissions beyond 16 bits.
        static Edit decode(const PlanJsonValue& value);
        // The form the plan file keeps: compact, keys in the order above, "/" written "\/".
        std::string json() const;

        // The edit's file below `folder`. `relative` must name a path below it exactly as
        // written: an empty text, a leading "/", a "." or ".." component and an empty component
        // (a doubled or trailing "/") are refused with JournalError::invalidRecord. The path is
        // shown to the reading hook and must hold no symbolic link (JournalError::unsafePath).
        std::filesystem::path file(const std::filesystem::path& folder,
                                   storage::FileSystem& fileSystem) const;

        // Applies the edit to its file below `folder`. A write: a file already holding `data`
        // is left as it is; one holding neither `before` nor `data` is JournalError::conflict;
        // otherwise `data` replaces it atomically with full durability and `permissions`. A
        // removal: a missing file is done already; one not holding `before` is a conflict;
        // otherwise it is unlinked and its folder synced. Storage failures are the core's
        // errors for the file.
        void apply(const std::filesystem::path& folder,
                   const storage::StorageEnvironment& environment) const;
    };
};

}  // namespace velto::core
