// The store's library indexes, the commits of library edits and the rescans between them.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Editor/EditorWorkspace.hpp"
#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Operations/ValidationScanRepairs.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// The transparent depth of every scan the store makes.
constexpr int kScanDepth = 3;

// A file that the index and the path references are told about.
LibraryFileEvent changedFile(const fs::path& url) {
    return LibraryFileEvent(url, false, false, true);
}

}  // namespace

std::shared_ptr<LibraryIndex> BubbleStore::libraryIndex(const fs::path& root,
                                                        std::optional<fs::path> cacheURL,
                                                        bool deferRecovery) {
    return setup_.gate->withEntry("libraryIndex", [&] {
        storage::LibraryRoot resolved =
            storage::LibraryRoot::resolve(*setup_.environment.fileSystem, currentLibraryRoot(root));
        const std::string key = libraryKey(resolved.url());
        {
            std::lock_guard lock(mutex_);
            if (auto found = indexes_.find(key); found != indexes_.end()) return found->second;
        }
        if (!deferRecovery) prepareJournal(resolved.url());
        return makeIndex(key, std::move(resolved), std::move(cacheURL));
    });
}

std::shared_ptr<LibraryIndex> BubbleStore::makeIndex(const std::string& key,
                                                     storage::LibraryRoot resolved,
                                                     std::optional<fs::path> cacheURL) {
    // Another first use may have made it while the journal was prepared.
    std::lock_guard building(building_);
    {
        std::lock_guard lock(mutex_);
        if (auto found = indexes_.find(key); found != indexes_.end()) return found->second;
    }
    const std::shared_ptr<storage::FileSystem>& files = setup_.environment.fileSystem;
    auto source = FolderLibrarySource::borrowing(
        resolved.url(), FolderLibrarySource::Options{kScanDepth}, shared_from_this());
    auto committer = std::make_shared<LegacyIndexCommitter>(std::move(resolved), source);
    // The registry lives as long as the process; the index only borrows it.
    const std::shared_ptr<const OwnWriteChecking> ownWrites(&JournalOwnWrites::shared(),
                                                            [](const OwnWriteChecking*) {});
    auto index = LibraryIndex::create(source, std::move(cacheURL), setup_.gate, committer,
                                      kScanDepth, base::ContinuousClock::shared(),
                                      std::make_shared<SystemFileEventSource>(files), ownWrites,
                                      true, files);
    committer->bind(index);
    std::lock_guard lock(mutex_);
    return indexes_.emplace(key, std::move(index)).first->second;
}

std::shared_ptr<LibraryIndex> BubbleStore::index(const fs::path& root) {
    return libraryIndex(root, std::nullopt, false);
}

std::shared_ptr<LibraryIndex> BubbleStore::existingIndex(const fs::path& root) {
    const std::string key = libraryKey(root);
    std::lock_guard lock(mutex_);
    const auto found = indexes_.find(key);
    return found == indexes_.end() ? nullptr : found->second;
}

LibraryTree BubbleStore::rescan(ChangeJournal& journal, const LibraryTree& tree,
                                const LibraryRefreshRequest& request,
                                const std::set<base::Uuid>& active) {
    // The journal settles itself first, and only reads while another process holds it.
    auto held = journal.enter();
    return journal.refresh(held, tree, request.subtrees, request.removed, request.metadata,
                           request.rootChanged, request.orphanRemoved,
                           std::unordered_set<base::Uuid>(active.begin(), active.end()));
}

LibraryTree BubbleStore::validationScan(const fs::path& root, const LibraryTree& tree,
                                        const LibraryRefreshRequest& request) const {
    // Read without repairs: a folder that would need one is a conflict of the change being
    // checked, not something to mend inside it.
    FolderScanner scanner(root, kScanDepth, std::make_shared<ValidationScanRepairs>(), {},
                          storage(), counters_, setup_.environment);
    return scanner.refresh(tree, request.subtrees, {}, request.metadata, request.rootChanged, true);
}

LibraryTree BubbleStore::refresh(const LibraryTree& tree, const LibraryRefreshRequest& request) {
    return setup_.gate->withEntry("refresh", [&] {
        const std::shared_ptr<ChangeJournal> changes = journal(tree.rootURL());
        std::set<base::Uuid> active;
        {
            std::lock_guard lock(mutex_);
            active = activeBubbles_;
        }
        return rescan(*changes, tree, request, active);
    });
}

BubbleStore::Committed BubbleStore::commit(const LibraryTree& tree, const CommitBody& body) {
    return setup_.gate->withEntry("commit", [&]() -> Committed {
        const std::shared_ptr<ChangeJournal> changes = journal(tree.rootURL());
        {
            auto held = changes->enter();
            changes->recover(held);
        }
        recoverInboxAdoptions(std::nullopt);

        const storage::LibraryRoot& root = changes->paths().root;
        auto context = std::make_shared<PlanContext>(
            PlanContext{.root = root,
                        .layout = setup_.layout,
                        .files = std::make_shared<storage::AtomicFile>(setup_.environment),
                        .outdated = false});
        EditorWorkspace workspace(
            tree,
            EditorWorkspace::Setup{.storage = std::make_shared<const BubbleStorage>(storage()),
                                   .environment = setup_.environment,
                                   .context = std::move(context)});
        body(workspace);

        const std::shared_ptr<const ChangePlan> plan = workspace.plan();
        if (plan) {
            std::set<fs::path> scopes = workspace.subtrees;
            for (const BubbleID& id : workspace.removed) {
                if (const auto bubble = tree.bubble(id)) scopes.insert(bubble->url());
            }
            ChangeSubmitting::Validation validating;
            if (workspace.changeValidation) {
                validating =
                    [this, check = workspace.changeValidation, tree, metadata = workspace.metadata,
                     committedTree = workspace.committedTree, rootChanged = workspace.rootChanged,
                     scopes, libraryRoot = root.url()](const ChangeOutcome& outcome) {
                        std::unordered_set<BubbleID> ids = metadata;
                        if (outcome.replanned) {
                            for (const base::Uuid& subject : outcome.subjects) {
                                if (const auto bubble = tree.bubble(subject))
                                    ids.insert(bubble->id());
                            }
                        }
                        if (committedTree) return check(*committedTree);
                        LibraryRefreshRequest request;
                        request.subtrees = scopes;
                        request.metadata = std::move(ids);
                        request.rootChanged = rootChanged;
                        request.orphanRemoved = true;
                        check(validationScan(libraryRoot, tree, request));
                    };
            }
            ChangeOutcome outcome;
            {
                auto held = changes->enter();
                outcome = changes->submitLegacy(held, *plan, std::nullopt, workspace.changeRecycle,
                                                validating);
            }
            if (outcome.replanned) {
                for (const base::Uuid& subject : outcome.subjects) {
                    if (const auto bubble = tree.bubble(subject))
                        workspace.metadata.insert(bubble->id());
                }
            }
        }

        std::optional<LibraryTree> next = workspace.committedTree;
        if (!next) {
            if (!workspace.metadata.empty() || !workspace.subtrees.empty() ||
                !workspace.removed.empty() || workspace.rootChanged) {
                LibraryRefreshRequest request;
                request.subtrees = workspace.subtrees;
                request.removed = workspace.removed;
                request.metadata = workspace.metadata;
                request.rootChanged = workspace.rootChanged;
                request.orphanRemoved = true;
                next = rescan(*changes, tree, request, {});
            } else {
                next = tree;
            }
        }

        if (plan) JournalOwnWrites::shared().acknowledge(plan->id, *next);
        {
            auto held = changes->enter();
            changes->rememberReferenceTree(held, *next, false);
            if (!workspace.referenceWrites.empty()) {
                std::vector<LibraryFileEvent> events;
                for (const fs::path& url : workspace.referenceWrites)
                    events.push_back(changedFile(url));
                changes->referenceEvents(held, events, *next);
            }
        }
        return Committed{std::move(*next), std::move(workspace.content)};
    });
}

void BubbleStore::notifyMetadata(const base::Uuid& uuid, const std::vector<fs::path>& references) {
    std::vector<std::shared_ptr<LibraryIndex>> indexes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, index] : indexes_)
            indexes.push_back(index);
    }
    for (const std::shared_ptr<LibraryIndex>& index : indexes) {
        const std::optional<LibraryTree> current = index->current();
        if (!current || !current->bubble(uuid)) continue;
        std::vector<LibraryFileEvent> events{
            changedFile(setup_.layout.internalRoot / uuid.lowercaseString() / "meta.json")};
        for (const fs::path& url : references)
            events.push_back(changedFile(url));
        index->process(events);
    }
}

}  // namespace velto::core
