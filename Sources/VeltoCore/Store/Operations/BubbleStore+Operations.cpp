#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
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

BubbleStore::BubbleStore(Key, Setup setup)
    : setup_(std::move(setup)), counters_(std::make_shared<StoreCounters>()) {
    if (!setup_.gate) setup_.gate = LibraryGate::create();
    autoFixups_ = setup_.autoFixups.value_or(automaticFixups());
}

BubbleStore::~BubbleStore() = default;

LibraryTree BubbleStore::scanLibrary(const fs::path& root, int depth) const {
    FolderScanner scanner(root, depth, nullptr, {}, storage(), counters_, setup_.environment);
    return scanner.readTree();
}

const BubbleStorage& BubbleStore::storage() const {
    std::lock_guard lock(storageMutex_);
    // Opened on first use: a store is made before its package may exist, and an open
    // package is then kept for good.
    if (!storage_) {
        storage_.emplace(BubbleStorage::open(setup_.layout, storage::AtomicFile(setup_.environment),
                                             setup_.integrity));
    }
    return *storage_;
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
