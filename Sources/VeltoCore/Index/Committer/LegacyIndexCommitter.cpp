#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"

namespace velto::core {

LegacyIndexCommitter::LegacyIndexCommitter(storage::LibraryRoot root,
                                           std::shared_ptr<FolderLibrarySource> source,
                                           std::shared_ptr<const SectionKey> sectionKey)
    : root_(std::move(root)),
      source_(std::move(source)),
      owner_(std::make_shared<Owner>()),
      sectionKey_(std::move(sectionKey)) {}

void LegacyIndexCommitter::bind(const std::shared_ptr<LibraryIndex>& index) const {
    std::lock_guard lock(owner_->mutex);
    if (owner_->bound) {
        // Two indexes would share one committer's file events: a wiring fault, never a
        // state to carry on from.
        std::fputs("LegacyIndexCommitter: owner bound twice\n", stderr);
        std::abort();
    }
    owner_->bound = true;
    owner_->index = index;
}

LibraryCommitting::Committed LegacyIndexCommitter::commit(const LibraryTree& tree,
                                                          const CommitBody& body) {
    const std::shared_ptr<BubbleStore> store = source_->store();
    if (!store) throw LibraryError::rootNotFound(source_->rootURL());
    return store->commit(tree, body);
}

LibraryTree LegacyIndexCommitter::refresh(const LibraryTree& tree,
                                          const LibraryRefreshRequest& request) {
    const std::shared_ptr<BubbleStore> store = source_->store();
    if (!store) throw LibraryError::rootNotFound(source_->rootURL());
    return store->refresh(tree, request);
}

LibraryTree LegacyIndexCommitter::scan(int depth) {
    return source_->scan(root_.url(), depth);
}

void LegacyIndexCommitter::fileEvents(const std::vector<LibraryFileEvent>& events) noexcept {
    std::shared_ptr<LibraryIndex> index;
    {
        std::lock_guard lock(owner_->mutex);
        index = owner_->index.lock();
    }
    if (!index) return;
    std::optional<LibraryTree> tree = index->current();
    if (!tree) return;
    const std::shared_ptr<BubbleStore> store = source_->store();
    if (!store) return;
    try {
        const std::shared_ptr<ChangeJournal> journal = store->journal(tree->rootURL());
        journal
            ->async([journal = journal.get(), &events, &tree](ChangeJournal::Held& held) {
                journal->referenceEvents(held, events, *tree);
            })
            .get();
    } catch (...) {
        // The upkeep is best effort: a journal that cannot be opened now is met again by the
        // next batch, and the journal's full upkeep passes catch up what was dropped here.
    }
}

void LegacyIndexCommitter::requireKey(const SectionKey& key) const {
    if (!holds(key)) throw std::logic_error("section operation with a key of another section");
}

LibraryTree LegacyIndexCommitter::refresh(const SectionKey& in, const LibraryTree& tree,
                                          const LibraryRefreshRequest& request) {
    requireKey(in);
    return refresh(tree, request);
}

LibraryTree LegacyIndexCommitter::scan(const SectionKey& in, int depth) {
    requireKey(in);
    return scan(depth);
}

void LegacyIndexCommitter::fileEvents(const SectionKey& in,
                                      const std::vector<LibraryFileEvent>& events) noexcept {
    if (!holds(in)) return;
    fileEvents(events);
}

std::shared_ptr<LibraryIndex> makeLibraryIndex(std::shared_ptr<LibrarySource> source,
                                               std::optional<std::filesystem::path> cacheURL,
                                               std::shared_ptr<storage::FileSystem> fileSystem) {
    base::Clock& clock = base::ContinuousClock::shared();
    auto events = std::make_shared<SystemFileEventSource>(fileSystem);
    // The registry lives as long as the process; the index only borrows it.
    const std::shared_ptr<const OwnWriteChecking> ownWrites(&JournalOwnWrites::shared(),
                                                            [](const OwnWriteChecking*) {});
    std::shared_ptr<LegacyIndexCommitter> committer;
    std::shared_ptr<LibraryGate> gate;
    int depth = 3;
    if (auto folder = std::dynamic_pointer_cast<FolderLibrarySource>(source)) {
        committer = std::make_shared<LegacyIndexCommitter>(
            storage::LibraryRoot::resolve(*fileSystem, folder->rootURL()), folder);
        gate = folder->gate();
        depth = folder->options().maxTransparentDepth;
    } else {
        gate = LibraryGate::create();
    }
    auto index = LibraryIndex::create(std::move(source), std::move(cacheURL), std::move(gate),
                                      committer, depth, clock, std::move(events), ownWrites, true,
                                      std::move(fileSystem));
    if (committer) committer->bind(index);
    return index;
}

}  // namespace velto::core
