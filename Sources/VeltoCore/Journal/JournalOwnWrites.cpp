#include "VeltoCore/Journal/JournalOwnWrites.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

JournalOwnWrites& JournalOwnWrites::shared() {
    static JournalOwnWrites* const instance = new JournalOwnWrites();
    return *instance;
}

std::string JournalOwnWrites::key(const std::filesystem::path& url) {
    // Records may carry paths written where "/var" and "/tmp" are links into "/private".
    return base::normalizeNFC(
        storage::PathAlias::canonical(url.native(), storage::PathAliasTable::macOS()));
}

void JournalOwnWrites::registerWrites(const Writes& writes, const JournalPaths& paths) {
    const storage::StorageEnvironment& environment = paths.store.environment();
    const auto clock = std::make_shared<const Clock>(environment.now);

    std::vector<Entry> fresh;
    fresh.reserve(writes.urls.size());
    for (const std::filesystem::path& url : writes.urls) {
        std::optional<ItemFingerprint> print;
        try {
            paths.checked(url, writes.subjects);
            print = ItemFingerprint::of(*environment.fileSystem, url);
        } catch (const JournalAbort&) {
            throw;
        } catch (const std::exception&) {
        }
        // Not the journal's to remember: its events are processed like any other.
        if (!print) continue;
        fresh.push_back(Entry{writes.recordID, key(url), std::move(*print), (*clock)() + kLifetime,
                              clock, environment.fileSystem, std::nullopt});
    }

    // Expiry asks every entry's own clock; the clocks are read outside the lock, once each.
    std::vector<std::shared_ptr<const Clock>> clocks;
    {
        std::lock_guard guard(lock_);
        std::unordered_set<const Clock*> distinct;
        for (const auto& [path, entry] : entries_) {
            if (distinct.insert(entry.now.get()).second) clocks.push_back(entry.now);
        }
    }
    std::unordered_map<const Clock*, Date> times;
    times.reserve(clocks.size());
    for (const auto& entryClock : clocks)
        times.emplace(entryClock.get(), (*entryClock)());

    // What leaves the registry is released after unlocking: an entry may hold the last
    // reference to its store's clock or file system.
    std::vector<Entry> released;
    std::lock_guard guard(lock_);
    auto release = [&](auto it) {
        released.push_back(std::move(it->second));
        return entries_.erase(it);
    };
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Entries registered meanwhile carry clocks not read here; they are new and stay.
        const auto time = times.find(it->second.now.get());
        if (time != times.end() && time->second > it->second.expires) {
            it = release(it);
        } else {
            ++it;
        }
    }
    for (Entry& entry : fresh) {
        auto [it, inserted] = entries_.try_emplace(entry.path);
        if (!inserted) released.push_back(std::move(it->second));
        it->second = std::move(entry);
    }
    if (entries_.size() > kCapacity) {
        using Position = std::unordered_map<std::string, Entry>::iterator;
        std::vector<Position> order;
        order.reserve(entries_.size());
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            order.push_back(it);
        const auto excess = static_cast<std::ptrdiff_t>(entries_.size() - kCapacity);
        std::nth_element(order.begin(), order.begin() + excess, order.end(),
                         [](const Position& a, const Position& b) {
                             return a->second.expires < b->second.expires;
                         });
        // Erasing one element leaves the other iterators valid.
        for (auto it = order.begin(); it != order.begin() + excess; ++it)
            release(*it);
    }
}

void JournalOwnWrites::acknowledge(const base::Uuid& id, const LibraryTree& tree) {
    const TreeStamp stamp = tree.generatedAt();
    std::lock_guard guard(lock_);
    for (auto& [path, entry] : entries_) {
        if (entry.recordID == id) entry.treeStamp = stamp;
    }
}

bool JournalOwnWrites::contains(const LibraryFileEvent& event, const LibraryTree* tree) const {
    if (event.requiresFullScan) return false;
    try {
        std::optional<Entry> found = entry(event.url);
        if (!found) return false;
        if ((*found->now)() > found->expires) return false;
        if (tree != nullptr && found->treeStamp != tree->generatedAt()) return false;
        return ItemFingerprint::of(*found->fileSystem, event.url) == found->fingerprint;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<JournalOwnWrites::Entry> JournalOwnWrites::entry(
    const std::filesystem::path& url) const {
    const std::string wanted = key(url);
    std::lock_guard guard(lock_);
    const auto it = entries_.find(wanted);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t JournalOwnWrites::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace velto::core
