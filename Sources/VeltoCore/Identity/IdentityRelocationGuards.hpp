#pragma once

// Keeps the record journal's stored change records true to a relocation plan. A record may
// expect a file by its content hash or by its file generation (device, inode, birth time);
// once an edit gives the file new content, both expectations would fail and the record
// would stop as if the file had been changed behind its back. The guards move every such
// expectation to the edited file's new content.
//
// A stored content of a record (an object holding "bytes" or "blob") keeps its "sha256":
// that hash describes the stored bytes, not a file on disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Identity/IdentityRelocation.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class IdentityRelocationGuards {
public:
    // What an expectation of an edited file becomes.
    struct Replacement {
        // SHA-256 of the edit's new content, lowercase hex.
        std::string hash;
        // Byte count of the new content.
        std::int64_t size = 0;

        friend bool operator==(const Replacement&, const Replacement&) = default;
    };

    // From every edit that writes a file, each file found by its edit below `root`. A file
    // that cannot be examined fails as the core maps storage errors.
    //
    // Two files with equal planned contents may get different contents (a log and its copy
    // in a folder rewritten another way): no expectation of that content can be moved, but
    // only a record that holds one is refused, in `rewrite`; refusing the plan for it would
    // stop every later start-up over files no record names.
    IdentityRelocationGuards(std::span<const IdentityRelocation::Edit> edits,
                             const std::filesystem::path& root, storage::FileSystem& fileSystem);

    // The record's JSON with every expectation of an edited file moved to its new content:
    // compact with sorted keys and "/" written "\/", the form the journal writes its records
    // in; the bytes themselves when nothing changes. base::JsonError for bytes that are not
    // JSON; JournalError::invalidRecord for an expectation of a content that two files had
    // and that each leaves differently.
    std::string rewrite(std::string_view bytes) const;

    // By the `before` hash of the edit; a content that would be left two ways is not here.
    const std::map<std::string, Replacement, std::less<>>& hashes() const { return hashes_; }
    // By the generation key of the edited file.
    const std::map<std::string, Replacement, std::less<>>& generations() const {
        return generations_;
    }

private:
    // The compact JSON text, keys sorted, of a file identity: equal for a record's stored
    // "generation" object of the same file, which is written through the same writer.
    static std::string key(const storage::FileIdentity& identity);
    static std::string key(const base::JsonNode& generation);

    base::JsonNode transform(const base::JsonNode& node, bool& changed) const;

    std::map<std::string, Replacement, std::less<>> hashes_;
    std::map<std::string, Replacement, std::less<>> generations_;
    std::set<std::string, std::less<>> ambiguous_;
};

}  // namespace velto::core
