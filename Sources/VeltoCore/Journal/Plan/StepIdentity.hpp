#pragma once

// The item a step or precondition expects at a path: a Bubble folder's marker UUID, a file
// identity, a folder tree's manifest or a regular file's digest. When an identity is
// tested, the first field present in that order decides; an empty identity matches
// nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

class PlanJsonValue;

struct StepIdentity {
    std::optional<base::Uuid> marker;
    std::optional<storage::FileIdentity> generation;
    std::optional<TreeManifest> tree;
    std::optional<std::string> sha256;

    friend bool operator==(const StepIdentity&, const StepIdentity&) = default;

    bool isEmpty() const { return !marker && !generation && !tree && !sha256; }

    // Whether the folder at a location holds exactly the entries of a manifest, compared
    // as sets (the tree walk supplies it).
    using TreeMatcher =
        std::function<bool(const std::filesystem::path& folder, const TreeManifest& manifest)>;

    // Whether the item at `url` (links not followed, looked at through `files`) is the one
    // this identity names; the first field present decides: `marker` (a folder whose
    // ".velto-id" holds that UUID), `generation` (equal device, inode and birth time),
    // `tree` (a folder that `treeMatches`), else `sha256` (a regular file with that
    // digest). Nothing there, a symbolic link, an unreadable marker and an empty identity
    // never match. Other failures to examine the item are JournalError::io (or unsafePath
    // for a link on the way to a file being hashed).
    bool matches(storage::FileSystem& files, const std::filesystem::path& url,
                 const TreeMatcher& treeMatches) const;

    // The JSON form of a change record's identity (JournalIdentity).
    void encode(base::JsonWriter& writer) const;
    static StepIdentity decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::StepIdentity> {
    std::size_t operator()(const velto::core::StepIdentity& identity) const;
};
