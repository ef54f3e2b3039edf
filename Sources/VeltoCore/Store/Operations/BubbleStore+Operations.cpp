#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Editor/EditorWorkspace.hpp"
#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Plan/ChangePlan.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// The transparent depth of every scan the store makes.
constexpr int kScanDepth = 3;

}  // namespace

std::shared_ptr<BubbleStore> BubbleStore::make(Setup setup) {
    return std::make_shared<BubbleStore>(Key{}, std::move(setup));
}

BubbleStore::BubbleStore(Key, Setup setup) : setup_(std::move(setup)) {
    if (!setup_.gate) setup_.gate = LibraryGate::create();
}

BubbleStore::~BubbleStore() = default;

std::string BubbleStore::canonicalKey(const fs::path& root) const {
    return storage::LibraryRoot::resolve(*setup_.environment.fileSystem, root).path().string();
}

std::shared_ptr<ChangeJournal> BubbleStore::journal(const fs::path& root) {
    const std::string key = canonicalKey(root);
    {
        std::lock_guard lock(mutex_);
        if (auto found = journals_.find(key); found != journals_.end()) return found->second;
    }
    ChangeJournal::Setup setup{
        .root = storage::LibraryRoot::open(setup_.environment.fileSystem, root),
        .store = StoreFiles::open(setup_.layout, setup_.environment, setup_.gate,
                                  std::make_shared<StoreCounters>(), setup_.integrity),
        .gate = setup_.gate,
        .trashRoots = setup_.trashRoots,
        .recycle = setup_.recycle,
        .onFixupsQueued =
            [weak = weak_from_this(), root = root] {
                if (const auto store = weak.lock()) store->queueFixups(root);
            },
    };
    auto made = std::make_shared<ChangeJournal>(std::move(setup));
    std::lock_guard lock(mutex_);
    return journals_.emplace(key, std::move(made)).first->second;
}

std::shared_ptr<LibraryIndex> BubbleStore::libraryIndex(const fs::path& root,
                                                        std::optional<fs::path> cacheURL,
                                                        bool deferRecovery) {
    const std::shared_ptr<storage::FileSystem>& files = setup_.environment.fileSystem;
    storage::LibraryRoot resolved = storage::LibraryRoot::resolve(*files, root);
    const std::string key = resolved.path().string();
    {
        std::lock_guard lock(mutex_);
        if (auto found = indexes_.find(key); found != indexes_.end()) return found->second;
    }
    if (!deferRecovery) {
        setup_.gate->withEntry("prepareJournal", [&] {
            const std::shared_ptr<ChangeJournal> prepared = journal(resolved.url());
            auto held = prepared->enter();
            prepared->recover(held);
        });
    }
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

LibraryTree BubbleStore::scanLibrary(const fs::path& root, int depth) const {
    FolderScanner scanner(
        root, depth, nullptr, {},
        BubbleStorage::open(setup_.layout, storage::AtomicFile(setup_.environment),
                            setup_.integrity),
        counters_, setup_.environment);
    return scanner.readTree();
}

LibraryTree BubbleStore::refresh(const LibraryTree& tree, const LibraryRefreshRequest&) {
    return setup_.gate->withEntry("refresh", [&] {
        journal(tree.rootURL());
        // Every part a request can name lies in the library folder: a whole scan covers it.
        return scanLibrary(tree.rootURL());
    });
}

BubbleStore::Committed BubbleStore::commit(const LibraryTree& tree, const CommitBody& body) {
    return setup_.gate->withEntry("commit", [&] {
        const std::shared_ptr<ChangeJournal> changes = journal(tree.rootURL());
        // A change composed against a tree the library has left behind would be judged
        // against folders that are no longer there.
        if (scanLibrary(tree.rootURL()).roots() != tree.roots())
            throw LibrarySessionError::libraryChanged();
        EditorWorkspace workspace(tree);
        body(workspace);
        std::optional<ChangeRecord> record;
        if (workspace.plan()) {
            auto held = changes->enter();
            changes->recover(held);
            record = changes->executePlan(held, *workspace.plan(), {}, {});
        }
        Committed committed{scanLibrary(tree.rootURL()), {}};
        if (!record) return committed;
        // The echoes of the change's writes are the journal's own against this tree.
        JournalOwnWrites::shared().acknowledge(record->id, committed.tree);
        for (const Bubble& bubble : committed.tree.allBubbles()) {
            if (!bubble.uuid()) continue;
            for (const base::Uuid& subject : record->subjects)
                if (subject == *bubble.uuid()) committed.changed.insert(bubble.id());
        }
        return committed;
    });
}

std::vector<fs::path> BubbleStore::fixupBlockedFolders() const {
    std::set<base::Uuid> active;
    {
        std::lock_guard lock(mutex_);
        active = activeBubbles_;
    }
    std::vector<fs::path> folders;
    std::optional<StoreFiles> files;
    try {
        files = StoreFiles::open(setup_.layout, setup_.environment);
    } catch (...) {
        // Without the package no origin can be read; the internal folders still count.
    }
    for (const base::Uuid& uuid : active) {
        folders.push_back(setup_.layout.directory(uuid));
        if (!files) continue;
        try {
            if (auto origin = files->origin(uuid); origin && origin->folderURL)
                folders.push_back(*origin->folderURL);
        } catch (...) {
            // A damaged origin names no folder.
        }
    }
    return folders;
}

void BubbleStore::setActiveBubbles(std::set<base::Uuid> active) {
    std::vector<std::shared_ptr<PathFixupWorker>> kicked;
    {
        std::lock_guard lock(mutex_);
        const bool released = std::ranges::any_of(
            activeBubbles_, [&](const base::Uuid& uuid) { return !active.contains(uuid); });
        activeBubbles_ = std::move(active);
        if (released && automaticFixups()) {
            for (const auto& [key, worker] : workers_)
                kicked.push_back(worker);
        }
    }
    for (const auto& worker : kicked)
        worker->kick();
}

}  // namespace velto::core
