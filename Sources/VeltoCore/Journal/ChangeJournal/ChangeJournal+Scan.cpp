#include <memory>
#include <utility>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"

namespace velto::core {

namespace {

// Plain folders searched below a Bubble for OBJ folders by the journal's refresh.
constexpr int kRefreshDepth = 3;

}  // namespace

LibraryTree ChangeJournal::withScanner(Held&, int depth, std::unordered_set<base::Uuid> active,
                                       const std::function<LibraryTree(FolderScanner&)>& body) {
    std::shared_ptr<StoreCounters> counters = paths_.store.counters();
    if (!counters) counters = std::make_shared<StoreCounters>();
    FolderScanner scanner(paths_.root.url(), depth, nullptr, std::move(active),
                          paths_.store.bubbleStorage(), std::move(counters),
                          paths_.store.environment());
    return body(scanner);
}

LibraryTree ChangeJournal::readTree(Held& held, int depth, std::unordered_set<base::Uuid> active) {
    LibraryTree tree = withScanner(held, depth, std::move(active),
                                   [](FolderScanner& scanner) { return scanner.readTree(); });
    rememberReferenceTree(held, tree, true);
    return tree;
}

LibraryTree ChangeJournal::refresh(Held& held, const LibraryTree& tree,
                                   const std::set<std::filesystem::path>& subtrees,
                                   const std::unordered_set<BubbleID>& removed,
                                   const std::unordered_set<BubbleID>& metadata, bool rootChanged,
                                   bool orphanRemoved, std::unordered_set<base::Uuid> active) {
    return gate_->withEntry("refresh", [&] {
        try {
            recover(held);
        } catch (const JournalError& error) {
            if (error.kind() != JournalError::Kind::busy) throw;
            // Another process keeps this library's journal: read what changed, write nothing
            // and keep the tree out of this journal's upkeep.
            FolderScanner scanner(paths_.root.url(), kRefreshDepth, nullptr, {},
                                  paths_.store.bubbleStorage(), std::make_shared<StoreCounters>(),
                                  paths_.store.environment());
            return scanner.refresh(tree, subtrees, removed, metadata, rootChanged, false);
        }
        LibraryTree next =
            withScanner(held, kRefreshDepth, std::move(active), [&](FolderScanner& scanner) {
                return scanner.refresh(tree, subtrees, removed, metadata, rootChanged,
                                       orphanRemoved);
            });
        rememberReferenceTree(held, next, false);
        return next;
    });
}

}  // namespace velto::core
