#include "VeltoCore/References/ReferenceMaintenance.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using Candidate = PathFixupTicket::Candidate;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::ranges::find(list, value) != list.end();
}

// Standardised and folded, but not composed: how event and rules URLs are compared.
std::string folded(const fs::path& url) {
    return storage::PathAlias::canonical(std::string_view(url.native()));
}

// A ticket file that was no ticket, as the index records it.
class TicketSetAside : public base::Error {
public:
    explicit TicketSetAside(const PathFixupTicket::SetAside& aside)
        : base::Error("路径修复单无法读取，已移到 " + aside.movedTo.filename().string() + "：" +
                      aside.reason) {}
    std::string userMessage() const override { return what(); }
};

// Whether something exists at the canonical path, in whichever Unicode spelling it has on
// disk.
bool existsOnDisk(storage::FileSystem& files, const std::string& path) {
    if (storage::FileIdentity::exists(files, path)) return true;
    const auto resolved = storage::NameResolver(files).resolve(path);
    return resolved && resolved->native() != path &&
           storage::FileIdentity::exists(files, *resolved);
}

}  // namespace

ReferenceMaintenance::ReferenceMaintenance(PathReferenceIndex& references, fs::path fixups,
                                           ListTickets listTickets, WriteTicket writeTicket,
                                           std::function<void()> onFixupsQueued)
    : references_(references),
      fixups_(std::move(fixups)),
      listTickets_(std::move(listTickets)),
      writeTicket_(std::move(writeTicket)),
      onFixupsQueued_(std::move(onFixupsQueued)) {}

// MARK: routine upkeep

ReferenceMaintenanceOutcome ReferenceMaintenance::maintain(const LibraryTree& tree,
                                                           bool full) noexcept {
    const fs::path root = references_.root().url();
    try {
        // A library that is gone says nothing about its references: the index keeps what it
        // knew for when the folder comes back.
        if (!storage::FileIdentity::exists(*references_.environment().fileSystem, root))
            return {ReferenceMaintenanceOutcome::Failed{
                std::make_exception_ptr(LibraryError::rootNotFound(root))}};
    } catch (...) {
        return {ReferenceMaintenanceOutcome::Failed{std::current_exception()}};
    }
    try {
        references_.load();
        referenceRelocations(tree);
        if (!references_.built) {
            (void)rebuildReferences([&] { return tree; });
        } else if (!full) {
            references_.updateTargets(tree);
            references_.flush();
        } else {
            references_.reconcile(tree);
        }
        queueAliasWrites();
        return {ReferenceMaintenanceOutcome::Done{}};
    } catch (const std::exception& error) {
        references_.record(error);
        return {ReferenceMaintenanceOutcome::Failed{std::current_exception()}};
    } catch (...) {
        return {ReferenceMaintenanceOutcome::Failed{std::current_exception()}};
    }
}

void ReferenceMaintenance::referenceEvents(const std::vector<LibraryFileEvent>& events,
                                           const LibraryTree& tree) noexcept {
    try {
        references_.load();
        const std::string rules = folded(references_.rulesURL());
        if (std::ranges::any_of(
                events, [&](const LibraryFileEvent& event) { return folded(event.url) == rules; }))
            references_.readRules();

        referenceRelocations(tree);
        if (references_.built) {
            references_.update(events, tree);
        } else {
            (void)rebuildReferences([&] { return tree; });
        }
        std::vector<fs::path> urls;
        urls.reserve(events.size());
        for (const LibraryFileEvent& event : events)
            urls.push_back(event.url);
        retryUnresolvedReferences(urls);
        queueAliasWrites();
    } catch (const std::exception& error) {
        // The event stream goes on; the index says what went wrong.
        references_.record(error);
    } catch (...) {
        references_.record(std::runtime_error("unknown failure"));
    }
}

// MARK: the worker's operations

void ReferenceMaintenance::ensure(const ReferenceTreeSource& tree) {
    references_.load();
    if (references_.built) {
        references_.synchronizeOrigins();
    } else {
        (void)rebuildReferences(tree);
    }
}

std::vector<std::string> ReferenceMaintenance::referenceCandidates(
    const PathFixupTicket& ticket, const ReferenceTreeSource& tree) {
    return references_.gate()->withEntry("referenceCandidates", [&] {
        ensure(tree);

        bool learnt = false;
        for (const PathFixupTicket::Pair& pair : ticket.pairs) {
            const auto found = references_.snapshot().targets.find(pair.uuid);
            if (found == references_.snapshot().targets.end()) continue;
            PathReferenceTarget target = found->second;
            for (const std::string& old : pair.oldAbsolute) {
                const std::string path = PathReferenceIndex::canonical(old);
                if (path != target.path && !contains(target.aliases, path)) {
                    target.aliases.push_back(path);
                    learnt = true;
                }
            }
            references_.storeTarget(pair.uuid, std::move(target));
        }

        if (learnt) {
            references_.rebuildLookup();
            // Documents whose literals all resolve cannot gain anything from a new alias.
            std::vector<std::string> stale;
            for (const auto& [path, file] : references_.snapshot().files) {
                if (!file.unresolved.empty() ||
                    std::ranges::any_of(file.references, [](const PathReference& reference) {
                        return !reference.targetUUID;
                    }))
                    stale.push_back(path);
            }
            for (const std::string& path : stale) {
                const PathReferenceFile entry = references_.snapshot().files.at(path);
                references_.reparsing.insert_or_assign(path, entry);
                references_.replaceFile(std::nullopt, path);
                references_.readFile(fs::path(path), true, entry.basePath);
            }
            references_.dirty = true;
            references_.rebuildLookup();
        }

        if (!ticket.isIncremental()) return references_.candidates(ticket);
        std::vector<std::string> paths;
        if (ticket.candidates) {
            for (const Candidate& candidate : *ticket.candidates)
                paths.push_back(candidate.path);
        }
        return paths;
    });
}

PathFixupTicket ReferenceMaintenance::relocateAliasTicket(PathFixupTicket ticket,
                                                          const ReferenceTreeSource& tree) {
    if (!ticket.isIncremental()) return ticket;
    ensure(tree);
    if (!ticket.candidates) return ticket;
    const auto& targets = references_.snapshot().targets;
    for (Candidate& candidate : *ticket.candidates) {
        if (!candidate.owner || !candidate.sourceBase) continue;
        const auto target = targets.find(*candidate.owner);
        if (target == targets.end() || !target->second.present) continue;
        const std::string& base = *candidate.sourceBase;
        if (!startsWith(candidate.path, base + "/")) continue;
        candidate.path = target->second.path + candidate.path.substr(base.size());
        candidate.sourceBase = target->second.path;
    }
    return ticket;
}

PathReferenceSummary ReferenceMaintenance::rebuildReferences(const ReferenceTreeSource& tree) {
    return references_.gate()->withEntry("rebuildReferences", [&] {
        const LibraryTree current = tree();
        references_.load();
        if (!references_.built) seedReferenceSnapshot(current);
        references_.reconcile(current);
        queueAliasWrites();
        return references_.summary();
    });
}

void ReferenceMaintenance::configureReferences(const PathVariables& variables,
                                               const ReferenceTreeSource& tree) {
    ensure(tree);
    references_.writeRules(variables);
    (void)rebuildReferences(tree);
    retryUnresolvedReferences({references_.rulesURL()});
}

std::vector<PathDiagnostic> ReferenceMaintenance::verifyReferences(
    const PathFixupTicket& ticket, const ReferenceTreeSource& tree) {
    return references_.gate()->withEntry("verifyReferences", [&] {
        ensure(tree);
        return references_.verify(ticket);
    });
}

void ReferenceMaintenance::reparseReference(const std::string& path) {
    references_.gate()->withEntry("reparseReference", [&] { references_.reparse(fs::path(path)); });
}

void ReferenceMaintenance::rescanReference(const fs::path& url) {
    references_.gate()->withEntry("rescanReference", [&] {
        references_.readFile(url, true, std::nullopt);
        references_.rebuildLookup();
    });
}

void ReferenceMaintenance::flushReferences() {
    references_.gate()->withEntry("flushReferences", [&] { references_.flush(); });
}

// MARK: tickets

std::vector<PathFixupTicket::Entry> ReferenceMaintenance::readTickets() {
    const std::vector<fs::path> urls = listTickets_ ? listTickets_() : std::vector<fs::path>();
    PathFixupTicket::Reading reading =
        PathFixupTicket::readOrderedSettingAside(urls, references_.environment());
    // One damaged ticket must not hold up the work of all the others for good.
    for (const PathFixupTicket::SetAside& aside : reading.setAside)
        references_.record(TicketSetAside(aside));
    return std::move(reading.tickets);
}

PathFixupTicket ReferenceMaintenance::newTicket() const {
    PathFixupTicket ticket;
    ticket.recordID = base::Uuid::random().uuidString();
    ticket.createdAt = PathFixupTicket::timeText(
        std::chrono::floor<std::chrono::seconds>(references_.environment().now()));
    ticket.status = std::string(PathFixupTicket::pending);
    return ticket;
}

void ReferenceMaintenance::announce() const {
    if (onFixupsQueued_) onFixupsQueued_();
}

void ReferenceMaintenance::fileTicket(const PathFixupTicket& ticket) {
    writeTicket_(ticket, fixups_ / (ticket.recordID + ".json"));
    announce();
}

void ReferenceMaintenance::queueAliasWrites() {
    auto& aliasWrites = references_.aliasWrites;
    if (aliasWrites.empty()) return;

    std::set<std::string> queued;
    std::set<std::string> movedKeys;
    for (const PathFixupTicket::Entry& entry : readTickets()) {
        const PathFixupTicket& ticket = entry.ticket;
        if (ticket.candidates) {
            for (const Candidate& candidate : *ticket.candidates) {
                if (candidate.status == Candidate::Status::pending) queued.insert(candidate.path);
            }
        }
        if (ticket.status == PathFixupTicket::pending && !ticket.isIncremental()) {
            for (const PathFixupTicket::Pair& pair : ticket.pairs)
                movedKeys.insert(pair.uuid);
        }
    }

    const PathReferenceSnapshot& snapshot = references_.snapshot();
    std::map<std::string, const std::set<std::string>*> kept;
    std::set<std::string> keys;
    for (const auto& [document, written] : aliasWrites) {
        if (queued.contains(document)) continue;
        // The pending change ticket's rewrite reaches these literals anyway.
        if (std::ranges::includes(movedKeys, written)) continue;
        if (!snapshot.files.contains(document)) continue;
        kept.emplace(document, &written);
        keys.insert(written.begin(), written.end());
    }

    std::vector<PathFixupTicket::Pair> pairs;
    for (const std::string& key : keys) {
        const auto target = snapshot.targets.find(key);
        if (target == snapshot.targets.end() || !target->second.present) continue;
        const PathReferenceTarget& current = target->second;
        PathFixupTicket::Pair pair;
        pair.uuid = key;
        pair.oldPath = current.aliases.empty() ? current.path : current.aliases.front();
        pair.newPath = current.path;
        pair.oldAbsolute = current.aliases;
        pair.newAbsolute = {current.path};
        pairs.push_back(std::move(pair));
    }

    if (!pairs.empty()) {
        PathFixupTicket ticket = newTicket();
        ticket.pairs = std::move(pairs);
        ticket.incremental = true;
        std::vector<Candidate> candidates;
        for (const auto& [document, written] : kept) {
            const PathReferenceFile& file = snapshot.files.at(document);
            Candidate candidate;
            candidate.path = document;
            candidate.owner = file.owner;
            if (const auto owner = snapshot.targets.find(file.owner);
                owner != snapshot.targets.end())
                candidate.sourceBase = owner->second.path;
            candidates.push_back(std::move(candidate));
        }
        ticket.candidates = std::move(candidates);
        fileTicket(ticket);
    }
    // Also without a ticket: writes naming Bubbles that are gone have nothing left to fix.
    aliasWrites.clear();
}

void ReferenceMaintenance::referenceRelocations(const LibraryTree& tree) {
    if (!references_.built) return;
    const auto& targets = references_.snapshot().targets;
    std::vector<PathFixupTicket::Pair> pairs;
    for (const Bubble& bubble : tree.allBubbles()) {
        if (!bubble.uuid()) continue;
        const std::string key = pathReferenceTargetKey(*bubble.uuid());
        const auto target = targets.find(key);
        if (target == targets.end()) continue;
        if (target->second.path == PathReferenceIndex::canonical(bubble.url())) continue;
        PathFixupTicket::Pair pair;
        pair.uuid = key;
        pair.oldPath = target->second.path;
        pair.newPath = bubble.url().native();
        pair.oldAbsolute = {target->second.path};
        pair.newAbsolute = {bubble.url().native()};
        pairs.push_back(std::move(pair));
    }
    if (pairs.empty()) return;
    PathFixupTicket ticket = newTicket();
    ticket.pairs = std::move(pairs);
    fileTicket(ticket);
}

void ReferenceMaintenance::retryUnresolvedReferences(const std::vector<fs::path>& urls) {
    // Nothing named, nothing to reopen.
    if (urls.empty()) return;
    const std::string rules = folded(references_.rulesURL());
    const bool rulesChanged =
        std::ranges::any_of(urls, [&](const fs::path& url) { return folded(url) == rules; });
    std::set<std::string> changed;
    for (const fs::path& url : urls)
        changed.insert(PathReferenceIndex::canonical(url));

    for (PathFixupTicket::Entry& entry : readTickets()) {
        PathFixupTicket& ticket = entry.ticket;
        if (ticket.status != PathFixupTicket::unresolved &&
            ticket.status != PathFixupTicket::residual)
            continue;
        if (!ticket.candidates) continue;
        bool reopened = false;
        for (Candidate& candidate : *ticket.candidates) {
            const bool settled = candidate.status == Candidate::Status::unresolved ||
                                 candidate.status == Candidate::Status::failed ||
                                 candidate.status == Candidate::Status::skipped;
            if (!settled) continue;
            if (!rulesChanged && !changed.contains(PathReferenceIndex::canonical(candidate.path)))
                continue;
            candidate.status = Candidate::Status::pending;
            reopened = true;
        }
        if (!reopened) continue;
        ticket.status = std::string(PathFixupTicket::pending);
        ticket.finishedAt.reset();
        ticket.verificationPass.reset();
        ticket.verifiedAt.reset();
        ticket.residuals.reset();
        writeTicket_(ticket, entry.url);
        announce();
    }
}

void ReferenceMaintenance::seedReferenceSnapshot(const LibraryTree& tree) {
    references_.updateTargets(tree);
    const std::vector<PathFixupTicket::Entry> entries = readTickets();
    const auto& targets = references_.snapshot().targets;
    for (const PathFixupTicket::Entry& entry : entries) {
        const PathFixupTicket& ticket = entry.ticket;
        const bool open = ticket.status == PathFixupTicket::pending && !ticket.isIncremental();
        for (const PathFixupTicket::Pair& pair : ticket.pairs) {
            const auto found = targets.find(pair.uuid);
            if (found == targets.end()) continue;
            PathReferenceTarget target = found->second;
            for (const std::string& old : pair.oldAbsolute) {
                const std::string path = PathReferenceIndex::canonical(old);
                if (path != target.path && !contains(target.aliases, path))
                    target.aliases.push_back(path);
                // The earliest pending move says where the folder's documents were written.
                if (open && !references_.bootstrapBases.contains(target.path))
                    references_.bootstrapBases.emplace(target.path, path);
            }
            if (!pair.oldPath.starts_with('/') && pair.oldPath != pair.newPath) {
                auto& relative = target.relativeAliases;
                if (!relative) relative.emplace();
                if (!contains(*relative, pair.oldPath)) relative->push_back(pair.oldPath);
            }
            references_.storeTarget(pair.uuid, std::move(target));
        }

        if (!open || !ticket.candidates) continue;
        // The deepest new place first, so a document of a nested move finds its own Bubble.
        std::vector<const PathFixupTicket::Pair*> byDepth;
        for (const PathFixupTicket::Pair& pair : ticket.pairs)
            byDepth.push_back(&pair);
        std::ranges::stable_sort(byDepth, [](const auto* a, const auto* b) {
            return base::graphemeCount(a->newPath) > base::graphemeCount(b->newPath);
        });
        for (const Candidate& candidate : *ticket.candidates) {
            if (!candidate.recordID) continue;
            const std::string path = PathReferenceIndex::canonical(candidate.path);
            for (const PathFixupTicket::Pair* pair : byDepth) {
                if (pair->newAbsolute.empty()) continue;
                const auto target = targets.find(pair->uuid);
                if (target == targets.end()) continue;
                const std::string base = PathReferenceIndex::canonical(pair->newAbsolute.front());
                if (!startsWith(path, base + "/")) continue;
                references_.bootstrapFiles.insert_or_assign(
                    target->second.path + path.substr(base.size()), path);
                break;
            }
        }
    }
    references_.rebuildLookup();
}

// MARK: health

std::vector<LibraryHealthReport::Dangling> ReferenceMaintenance::healthDangling() const noexcept {
    std::vector<LibraryHealthReport::Dangling> dangling;
    try {
        storage::FileSystem& files = *references_.environment().fileSystem;
        const PathReferenceSnapshot& snapshot = references_.snapshot();
        // The files are keyed, and so ordered, by their paths.
        for (const auto& [path, file] : snapshot.files) {
            if (!existsOnDisk(files, path)) continue;
            for (const PathReference& reference : file.references) {
                std::string resolved = reference.targetPath;
                bool absent = false;
                if (reference.targetUUID) {
                    if (const auto target = snapshot.targets.find(*reference.targetUUID);
                        target != snapshot.targets.end()) {
                        resolved = target->second.path + reference.targetPath;
                        absent = !target->second.present;
                    }
                }
                if (!absent && existsOnDisk(files, resolved)) continue;
                dangling.push_back({
                    .source = {.file = path,
                               .line = reference.line,
                               .text = reference.text,
                               .reason = std::string(kDanglingReason)},
                    .target = std::move(resolved),
                    .recoverable = false,
                });
            }
        }
    } catch (const std::exception& error) {
        references_.record(error);
    }
    return dangling;
}

}  // namespace velto::core
