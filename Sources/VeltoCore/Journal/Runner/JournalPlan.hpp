#pragma once

// Composes the steps of one change record before the journal runs it.
//
// Each operation looks at the file system as the steps already in the record will leave it
// (the planned state), checks the paths it is given and appends the steps that bring the
// planned state to what the caller asked for: a write into a folder planned a moment ago
// needs no second folder step, a move of a path that an earlier step copied into place
// takes its identity from that copy. Planning only reads the disk, through the store's file
// system and descriptors, never following a symbolic link; the journal checks identities
// and contents again when the steps run.
//
// Paths are compared standardised, with "/private/var/" and "/private/tmp/" folded to
// "/var/" and "/tmp/" (records may come from a system where those are one place), and
// with canonically equivalent names equal; letter case matters. The planned state is kept
// in an index by path, so a query visits only the steps that can decide it, however long
// the record grows.
//
// A plan is a value used by one task at a time. An operation that throws may already have
// appended steps; callers discard the whole plan then.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Plan/PathTrie.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"

namespace velto::core {

class JournalPlan {
public:
    // The steps `record` already holds are part of the planned state.
    JournalPlan(ChangeRecord record, StoreFiles store);

    const ChangeRecord& record() const { return record_; }
    // The composed record, for the journal to run; the plan is spent.
    ChangeRecord takeRecord() && { return std::move(record_); }
    const StoreFiles& store() const { return store_; }

    // --- Queries ------------------------------------------------------------------------

    // Whether something is at `url` in the planned state. Never fails: a location that
    // cannot be examined, or only through a symbolic link, holds nothing; one whose folder
    // holds two spellings of its name is occupied.
    bool contains(const std::filesystem::path& url) const;
    // Where the item that the planned state holds at `url` lies now: `url` itself when no
    // planned relocation affects it (whether or not anything is there), the matching path in
    // the source of a planned move or copy onto it; nothing when a planned folder creation
    // makes `url` or planned steps remove or move away what lies there. Planned writes are
    // passed over.
    std::optional<std::filesystem::path> original(const std::filesystem::path& url) const;
    // The content of the file at `url` in the planned state: the newest planned write that
    // reaches it (at `url`, or at the source of planned moves onto it) decides, with its
    // inline bytes as they stand or a blob read from the journal folder and checked against
    // its digest; else the file on disk at `original(url)`.
    // JournalError::invalidRecord for a planned content with neither bytes nor blob or with a
    // blob that differs from its digest; reading errors pass on.
    std::optional<std::vector<std::uint8_t>> data(const std::filesystem::path& url) const;
    // The identity of the item the planned state holds at `url`: the UUID of its planned or
    // present ".velto-id" marker; the content (tree manifest or digest) of an item a planned
    // copy produces; else the identity on disk of `original(url)`. JournalError::conflict
    // for `url` when nothing lies at its earlier location.
    JournalIdentity identity(const std::filesystem::path& url) const;

    // --- Operations ---------------------------------------------------------------------

    // Plans the folder `url` and its missing parents, outermost first. Never plans the
    // folder that holds the store.
    void directory(const std::filesystem::path& url);
    // Plans writing `bytes` to the file `url` (nothing: removing it) with `permissions`
    // (nothing: left to the runner). Plans nothing when the planned state already holds those
    // bytes and those permission bits. A file of a Bubble's internal folder makes that Bubble
    // a subject; a ".velto-id" is a marker step, a Bubble's "origin.json" an origin step.
    void write(const std::filesystem::path& url, std::optional<std::vector<std::uint8_t>> bytes,
               std::optional<std::uint16_t> permissions = std::nullopt);
    // Plans moving `from` to `to`, with the identity of what is at `from`.
    // EditorError::nameConflict for `to` when something else is there already.
    void move(const std::filesystem::path& from, const std::filesystem::path& to);
    // Plans rebuilding the tree at `source` (as it is on disk) at `destination` with folder
    // and write steps; files keep their permission bits. A link, FIFO, device or socket in
    // the source is JournalError::unsafePath.
    void copy(const std::filesystem::path& source, const std::filesystem::path& destination);
    // Plans moving `source` (as the planned state names it) to `destination`: one move on one
    // volume; across volumes, or with `forceCopy`, a copy under a staging name beside the
    // destination, its move into place under a content identity, and the removal of the
    // source (and of a folder copy's completion marker).
    void transfer(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool forceCopy);

    // "/private/var/x" and "/var/x" give one key; canonically equivalent names too.
    static std::string key(const std::filesystem::path& url);
    // `url` without its last component, spelled as given ("/" stays "/").
    static std::filesystem::path parentOf(const std::filesystem::path& url);

private:
    // The steps that concern one path, by index in ascending order.
    struct Concern {
        // Write-kind steps and folder creations at this path.
        std::vector<std::size_t> exact;
        // Steps that decide for this path and everything below it: removals of it, moves
        // and restores away from it, relocations onto it.
        std::vector<std::size_t> below;
    };
    // A step's locations, compared and spelled.
    struct Place {
        std::string pathKey;
        std::string pathUrl;
        std::optional<std::string> toKey;
    };
    // A path during a walk back through the steps.
    struct Query {
        std::string key;
        std::string url;
    };
    // What the planned state holds at a path, by the newest step that decides it.
    struct Trace {
        enum class Kind { disk, written, directory, absent };
        Kind kind = Kind::disk;
        // disk: where the item lies now; copied when it reaches the path only as a copy.
        std::filesystem::path url;
        bool copied = false;
        // written: the step that writes the path.
        std::size_t step = 0;
    };

    Trace trace(const std::filesystem::path& url, bool ignoringWrites) const;
    std::optional<std::size_t> newestConcerning(const std::string& key, std::size_t limit) const;
    Query traced(const Query& query, const Place& place) const;

    // The effective operation of a step: its result when present.
    const JournalOperation& operation(std::size_t index) const;
    void index(std::size_t index);
    void append(JournalOperation operation);

    // `data`, with `linkFree` when `url` has just passed the link test.
    std::optional<std::vector<std::uint8_t>> data(const std::filesystem::path& url,
                                                  bool linkFree) const;
    storage::FileSystem& files() const;
    bool exists(const std::filesystem::path& url) const;
    std::optional<std::vector<std::uint8_t>> plannedBytes(const JournalContent& content) const;
    std::vector<std::uint8_t> readFile(const std::filesystem::path& url) const;
    std::filesystem::path journalFolder() const;
    void checkWritable(const std::filesystem::path& url) const;
    // Whether the key lies strictly below the store's root.
    bool insideStore(const std::string& urlKey) const;
    void copyItem(const JournalItem& source, const std::filesystem::path& destination);

    ChangeRecord record_;
    StoreFiles store_;
    std::vector<Place> places_;
    PathTrie<Concern> concerns_;
    std::string storeKey_;
    std::string storeParentKey_;
    mutable std::optional<std::filesystem::path> journalFolder_;
};

}  // namespace velto::core
