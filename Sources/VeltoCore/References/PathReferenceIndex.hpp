#pragma once

// The index of the file paths written inside a library's text documents: which documents
// mention which Bubble folder, kept in the library's "references.json" of the internal
// package, with the library's path variables in "references.rules.json" beside it. Targets
// follow the library tree and the Bubbles' origin records; documents are re-read only when
// their status changed.
//
// Documents are keyed by the NFC spelling of their path. File names are bytes on Linux, so
// wherever a document is read its key is resolved back to the name on disk (an exact byte
// match preferred), and a document named in NFD is indexed like any other.
//
// The index never writes a library document: `rewrite` only hands back new bytes, which
// the fix-up worker writes as a change of its own, and `verify` only reads.
//
// The index has no lock: it is used under the lock of the journal that owns it. Callers
// hold an entry of `gate()` around the operations that read library documents.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/PathReference.hpp"
#include "VeltoCore/Index/PathReferenceParser.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/References/ReferenceCompletion.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryTree;
struct PathDiagnostic;
struct PathFixupTicket;

struct PathReferenceLimits {
    // Lower-case name extensions of the documents that are indexed.
    static const std::set<std::string, std::less<>>& textExtensions();
    // Larger documents are not indexed.
    static constexpr std::int64_t kMaximumBytes = 4'194'304;
    static constexpr std::string_view kRulesFileName = "references.rules.json";
};

// The result of rewriting one document: bytes as read, bytes with every indexed literal
// replaced, the contexts of its unresolved literals, and its owner's target key.
struct PathReferenceRewrite {
    std::string original;
    std::string rewritten;
    std::vector<std::string> unresolved;
    std::string owner;
};

class PathReferenceIndex {
public:
    // A document's literals do not stand where its entry says, even after reading it again.
    class RewriteError : public base::Error {
    public:
        enum class Kind { inconsistentReference };

        static RewriteError inconsistentReference(std::filesystem::path url) {
            return RewriteError(Kind::inconsistentReference, std::move(url));
        }

        Kind kind() const { return kind_; }
        const std::filesystem::path& url() const { return url_; }
        std::string userMessage() const override {
            return "引用位置与内容不一致：" + url_.native();
        }
        std::string_view caseName() const noexcept override { return "inconsistentReference"; }

        friend bool operator==(const RewriteError& a, const RewriteError& b) {
            return a.kind_ == b.kind_ && a.url_ == b.url_;
        }

    private:
        RewriteError(Kind kind, std::filesystem::path url)
            : base::Error("path reference rewrite: inconsistentReference " + url.native()),
              kind_(kind),
              url_(std::move(url)) {}

        Kind kind_;
        std::filesystem::path url_;
    };

    PathReferenceIndex(storage::LibraryRoot root, StoreFiles storage,
                       storage::StorageEnvironment environment, std::shared_ptr<LibraryGate> gate);

    // `load()` has completed once.
    bool loaded = false;
    // The documents reflect a complete scan (or a valid stored index): only then may an
    // update be incremental.
    bool built = false;
    // Targets have not yet been refreshed from a tree or from the origin records.
    bool needsOriginSync = true;
    // The snapshot differs from what was last written.
    bool dirty = false;
    // Document contents read since the index was made.
    std::int64_t scannedFiles = 0;
    // Grows with every change of the targets.
    std::int64_t mappingVersion = 0;
    // Entries kept while the documents are re-read after the path variables changed.
    std::map<std::string, PathReferenceFile> reparsing;
    // A moved folder's canonical path -> its former one, and a document -> its former path:
    // file-relative literals of such documents resolve against where they used to be.
    std::map<std::string, std::string> bootstrapBases;
    std::map<std::string, std::string> bootstrapFiles;
    // Documents whose literals name a target by a former path -> those target keys.
    std::map<std::string, std::set<std::string>> aliasWrites;

    const storage::LibraryRoot& root() const { return root_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const storage::StorageEnvironment& environment() const { return environment_; }
    // Where "references.json" lies.
    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path rulesURL() const;
    const PathReferenceSnapshot& snapshot() const { return snapshot_; }
    const PathReferenceParser& parser() const { return *parser_; }
    // Target key -> the documents referring to it (an emptied set may stay).
    const std::map<std::string, std::set<std::string>>& reverse() const { return reverse_; }
    // Current path of every present target -> its key.
    const std::map<std::string, std::string>& owners() const { return owners_; }
    // The description of the last failure recorded, none before the first.
    const std::optional<std::string>& lastError() const { return lastError_; }
    PathReferenceSummary summary() const;

    // Reads the references and rules files once. A damaged or foreign references file is
    // recorded and ignored; only a link on the way throws.
    void load();
    // Writes "references.json" when something changed.
    void flush();
    // Keeps the error's description as the last error and logs it. Background upkeep has no
    // caller to report to, so this is where its failures surface.
    void record(const std::exception& error) noexcept;
    // Re-keys the documents of moved owners and rebuilds the parser and the lookups.
    void rebuildLookup();
    // Creates or moves one target; a former path becomes an alias. Does not rebuild.
    void setTarget(const std::string& key, const std::string& path, bool present);
    // Stores a target as given (aliases learnt elsewhere included). Does not rebuild.
    void storeTarget(const std::string& key, PathReferenceTarget target);
    // Loads, then aligns every target with the tree; a Bubble gone from the tree keeps its
    // target, absent.
    void updateTargets(const LibraryTree& tree);
    // The full rescan.
    void reconcile(const LibraryTree& tree);
    // The incremental update for file events; a full rescan while unbuilt.
    void update(const std::vector<LibraryFileEvent>& events, const LibraryTree& tree);
    // Brings the index up to date with a completed change and saves it.
    void completed(const ReferenceCompletion& completion);
    // Drops every entry at or below `url`.
    void removeFiles(const std::filesystem::path& url);
    // Stores (or, with none, removes) one entry, keeping `reverse` exact.
    void replaceFile(std::optional<PathReferenceFile> file, const std::string& path);
    // Refreshes targets from the Bubbles' origin records, once.
    void synchronizeOrigins();
    // The documents that may hold literals affected by the ticket, sorted.
    std::vector<std::string> candidates(const PathFixupTicket& ticket) const;

    // --- Rewriting ---

    // The new bytes of one document, every indexed literal in the form the parser now gives
    // for it. The entry is read again first when the document changed since it was indexed,
    // and once more when its literals do not stand at their offsets; still not matching
    // then is RewriteError::inconsistentReference. A document changing while it is examined
    // is JournalError::conflict. Nothing for a document that is not eligible, too large, not
    // UTF-8 or not indexed. Read and link failures are thrown as they are.
    std::optional<PathReferenceRewrite> rewrite(const std::filesystem::path& url);
    // Notes, for a document just parsed, the targets that its new literals name in a form
    // the parser would not write (a former path). Literals already there when it was last
    // read (`previous`) are never noted.
    void rememberAliasWrites(const std::vector<PathReference>& references,
                             const std::vector<PathReference>& previous, const std::string& file);
    // Reads one document again from scratch, keeping its base path when its bytes did not
    // change, and clears its alias notes. A failed read puts the former entry back.
    void reparse(const std::filesystem::path& url);

    // --- Verification ---

    // What is left of a ticket's old addresses: references of the index into its moved
    // targets that would still be rewritten, and literal old addresses still written in the
    // documents (a change ticket looks at every document of the moved Bubbles; an alias
    // ticket only at its candidates). Places that could not be examined are findings too,
    // with line 0. One finding per file and line, sorted. Throws only when a literal's
    // pattern cannot be compiled.
    std::vector<PathDiagnostic> verify(const PathFixupTicket& ticket) const;

    // --- Documents ---

    // The innermost present Bubble owning a path (or the Bubble whose internal folder holds
    // it).
    std::optional<std::string> owner(const std::filesystem::path& url) const;
    // Whether a path names an indexable document, by its path alone.
    bool eligible(const std::filesystem::path& url) const;
    // The folders whose scans cover every document: outermost Bubble folders, then the
    // internal folders.
    std::vector<std::filesystem::path> outerScopes() const;
    // Reads every eligible document below `folder` (unchanged ones skipped by fingerprint),
    // adding its key to `found`. A document that cannot be read is recorded and skipped.
    void scanDirectory(const std::filesystem::path& folder, std::set<std::string>& found);
    // Reads one document into the snapshot. `disk` is its name as spelled on disk when the
    // caller knows it.
    void readFile(const std::filesystem::path& url, bool force,
                  const std::optional<std::string>& base,
                  const std::optional<std::string>& disk = std::nullopt);
    // Checks a stored snapshot; JournalError::invalidRecord at the first broken rule.
    void validate(const PathReferenceSnapshot& document) const;
    // The canonical key of a path.
    static std::string canonical(const std::filesystem::path& url);

    // --- Path variables ---

    // JournalError::invalidRecord unless every name starts with "$", has another character,
    // no "/" and no white space, and every path is the library root or lies inside it.
    void validateRules(const PathVariables& rules) const;
    // Applies the rules file when there is one. A damaged or invalid one is set aside as
    // "<name>.corrupt" and recorded; the variables in force stay.
    void readRules();
    // Validates, writes and applies the variables.
    void writeRules(const PathVariables& rules);

private:
    // A document found by a folder walk: its name in the folder, and its path as spelled on
    // disk and by its key.
    struct WalkedDocument {
        std::string name;
        std::string path;
        std::string key;
    };
    // Walks below a folder (spelled as on disk, and by its key) without following links,
    // skipping hidden items, "node_modules" and the excluded folders of internal folders;
    // hands each folder's other items, sorted by key, to `documents` with the open folder.
    // A folder that cannot be opened or listed stops the walk, and its error is thrown
    // after it.
    void walkFolder(const std::string& top, const std::string& topKey,
                    const std::function<void(int, std::vector<WalkedDocument>&)>& documents) const;
    // The bytes of a document spelled `disk` on disk, opened with every link on its path
    // refused: nothing when it is not a regular file or its size is over the limit; more
    // than the limit when it grew meanwhile. JournalError::unsafePath for a link, io for
    // other failures.
    std::optional<std::string> readDocument(const std::string& disk,
                                            const std::filesystem::path& url) const;
    // The reference's bytes in `data` are where its entry says, and are its text.
    static bool standsAt(const PathReference& reference, std::string_view data);
    void verificationFiles(const std::filesystem::path& folder,
                           std::set<std::string>& documents) const;
    std::vector<std::string> verificationLiterals(const PathFixupTicket& ticket) const;
    // The same for a document known by its canonical key.
    // A scan passes the open folder and the entry's name, so that nothing is looked up twice.
    void readKey(const std::string& key, bool force, const std::optional<std::string>& base,
                 const std::optional<std::string>& disk, int folderFd = -1,
                 const std::string& name = {});
    void scanFolder(const std::string& disk, const std::string& key, std::set<std::string>& found);
    std::optional<std::string> ownerOfKey(std::string path) const;
    bool eligibleKey(const std::string& path) const;
    std::string diskSpelling(const std::string& key) const;
    std::filesystem::path internalFolder(const std::string& key) const;
    void refreshTarget(const base::Uuid& uuid);
    void applyRules(const PathVariables& rules);
    void setAside(const std::filesystem::path& damaged);

    storage::LibraryRoot root_;
    StoreFiles storage_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<LibraryGate> gate_;
    std::filesystem::path url_;
    std::string internalPrefix_;  // canonical internal root and "/"
    PathReferenceSnapshot snapshot_;
    std::map<std::string, std::set<std::string>> reverse_;
    std::map<std::string, std::string> owners_;
    std::unique_ptr<PathReferenceParser> parser_;
    std::optional<std::string> lastError_;
};

}  // namespace velto::core
