#pragma once

// Places named in change records, compared as the journal compares them: standardised, with
// "/private/var/" and "/private/tmp/" folded to "/var/" and "/tmp/" (records may come from a
// system where those are one place), and components equal under canonical equivalence. Pure
// text: nothing here reads the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

struct RecordPath {
    // The place a record's path text names: a created folder's trailing "/" is dropped.
    static std::filesystem::path location(std::string_view text);

    // Where `url` lies at or under `folder`: the rest of its standardised text after the
    // folder, "" for the folder itself and "/"-led otherwise, spelled as `url` spells it.
    // None when it lies elsewhere.
    static std::optional<std::string> below(const std::filesystem::path& url,
                                            const std::filesystem::path& folder);

    // `url` at the same place under `to` as it has under `from`; none when it is not at or
    // under `from`.
    static std::optional<std::filesystem::path> rebased(const std::filesystem::path& url,
                                                        const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

    // Whether the two name exactly one place (not one holding the other).
    static bool same(const std::filesystem::path& a, const std::filesystem::path& b);
};

}  // namespace velto::core
