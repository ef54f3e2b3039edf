#pragma once

// Where stored paths go when folders move: an ordered list of (old folder, new folder) pairs,
// the first pair whose old folder contains a path deciding where it goes. Paths are compared
// on whole components, standardised, folded by the alias table (the platform's by default)
// and with canonically equivalent names (NFC and NFD) equal; what is appended below the new
// folder keeps the spelling it had. Pure functions of the value: no file is touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

struct LibraryPathMapping {
    struct Pair {
        std::filesystem::path from;
        std::filesystem::path to;
    };

    // Two keys of one JSON object that map onto one key with different values.
    class Collision : public base::Error {
    public:
        Collision(std::string key, std::vector<std::string> originalKeys);

        // The mapped key both reached.
        const std::string& key() const { return key_; }
        // The two keys before mapping, ascending.
        const std::vector<std::string>& originalKeys() const { return originalKeys_; }

        friend bool operator==(const Collision& a, const Collision& b) {
            return a.key_ == b.key_ && a.originalKeys_ == b.originalKeys_;
        }

    private:
        std::string key_;
        std::vector<std::string> originalKeys_;
    };

    std::vector<Pair> pairs;
    const storage::PathAliasTable* aliases = &storage::PathAliasTable::platform();

    // The same place below the new folder of the first pair whose old folder contains `url`
    // (the new folder itself for the old folder); `url` unchanged when no old folder does.
    std::filesystem::path url(const std::filesystem::path& url) const;
    // A "file:" URL text is mapped as a URL and written as one, keeping a folder URL's
    // trailing "/"; a text starting with "/" is mapped as a path, a mapped one losing its
    // trailing "/"; anything else, and whatever no pair contains, comes back as it was.
    std::string string(std::string_view text) const;
    // What `string` gives for a text that names a place inside some pair's old folder;
    // nothing for any other text, so callers can tell a matched place from an unmatched one
    // even when the mapped text is the text itself.
    std::optional<std::string> moved(std::string_view text) const;
    // Every string and every object key through `string`. Collision when two keys of one
    // object become one with different values; equal values are merged.
    base::JsonNode value(const base::JsonNode& value) const;

    // One JSON document with its paths mapped: the input itself when nothing changed,
    // otherwise pretty-printed with sorted keys, "/" escaped and a line feed at the end.
    // base::JsonError when the bytes are not one document; Collision as `value`.
    std::string json(std::string_view bytes) const;
    // A file of a conversation history folder: with "json" a conversation record (its
    // working folder, open page and pages), otherwise an event log, line by line: a user
    // message's attachments, a file's and an image's URL and the strings of a card's payload
    // (its keys stay); a JSON line that is no conversation entry has every path string value
    // moved. What does not parse, an entry with malformed fields and whatever the mapping
    // leaves alone stay byte for byte; a changed record or entry is written compact with sorted
    // keys and "/" unescaped, an entry's time in UTC. Blank lines and the final line feed
    // survive. Lines that cannot name a place inside an old folder are not parsed at all.
    std::string history(std::string_view bytes, std::string_view extension) const;
    // A JSON-lines log: each line through `value`, a changed line written compact with
    // sorted keys and "/" unescaped. A line that does not parse (a line torn by a crash
    // while it was appended) stays as it was, and so do blank lines and the final line
    // feed; Collision as `value`.
    std::string jsonLines(std::string_view bytes) const;
    // A path-reference snapshot ("references.json"): its root, variables, target paths and
    // the file table's keys, paths and target-less references mapped; each target keeps its
    // old path as an alias and gains the aliases that lay below the old root as relative
    // ones. Always re-encoded (pretty, sorted keys, "\/", a final line feed), dropping keys
    // the format does not define. DecodingError (or base::JsonError) for bytes that are no
    // snapshot; Collision when two file entries that differ land on one path. (Fix-up
    // tickets move with PathFixupTicket::relocated.)
    std::string references(std::string_view bytes) const;

    // The texts of a JSON array of strings; base::JsonError for anything else.
    static std::vector<std::string> texts(const base::JsonNode& list);
    // `values` sorted, each once, as a JSON array.
    static base::JsonNode sortedUnique(std::vector<std::string> values);

private:
    std::optional<std::filesystem::path> mapped(const std::filesystem::path& url) const;
};

}  // namespace velto::core
