#include "VeltoCore/Index/OwnWriteLedger.hpp"

#include <algorithm>
#include <utility>

#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

OwnWriteLedger::OwnWriteLedger(const base::Clock& clock,
                               std::shared_ptr<storage::FileSystem> fileSystem)
    : clock_(clock), fileSystem_(std::move(fileSystem)) {}

std::string OwnWriteLedger::key(const std::filesystem::path& url) {
    return storage::PathAlias::fold(storage::PathAlias::standardized(url));
}

void OwnWriteLedger::registerLocations(const std::vector<std::filesystem::path>& urls,
                                       const base::Uuid& change) {
    struct Taken {
        std::string key;
        std::optional<ItemFingerprint> fingerprint;
    };
    std::vector<Taken> taken;
    taken.reserve(urls.size());
    for (const std::filesystem::path& url : urls)
        taken.push_back(Taken{key(url), ItemFingerprint::of(*fileSystem_, url)});

    // What leaves the map is destroyed after unlocking: listings and hashes are not small.
    std::vector<Entry> released;
    std::lock_guard guard(lock_);
    const base::Clock::Instant now = clock_.now();
    std::erase_if(entries_, [&](auto& item) {
        if (item.second.expiry >= now) return false;
        released.push_back(std::move(item.second));
        return true;
    });
    for (std::size_t k = 0; k < taken.size(); ++k) {
        const auto found = entries_.find(taken[k].key);
        if (found != entries_.end()) {
            released.push_back(std::move(found->second));
            entries_.erase(found);
        }
        if (!taken[k].fingerprint) continue;
        entries_.emplace(std::move(taken[k].key),
                         Entry{change, std::move(*taken[k].fingerprint), now + kLifetime,
                               ordinal_ + k + 1, std::nullopt});
    }
    ordinal_ += taken.size();

    if (entries_.size() > kCapacity) {
        using Position = std::unordered_map<std::string, Entry>::iterator;
        std::vector<Position> order;
        order.reserve(entries_.size());
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            order.push_back(it);
        const auto excess = static_cast<std::ptrdiff_t>(entries_.size() - kCapacity);
        // Ordinals are unique, so this order is total and the evicted set is exact.
        std::nth_element(order.begin(), order.begin() + excess, order.end(),
                         [](const Position& a, const Position& b) {
                             if (a->second.expiry != b->second.expiry)
                                 return a->second.expiry < b->second.expiry;
                             return a->second.ordinal < b->second.ordinal;
                         });
        // Erasing one element leaves the other iterators valid.
        for (auto it = order.begin(); it != order.begin() + excess; ++it) {
            released.push_back(std::move((*it)->second));
            entries_.erase(*it);
        }
    }
}

void OwnWriteLedger::acknowledge(const base::Uuid& change, const LibraryTree& tree) {
    const TreeStamp stamp = tree.generatedAt();
    std::lock_guard guard(lock_);
    for (auto& [path, entry] : entries_) {
        if (entry.change == change) entry.tree = stamp;
    }
}

bool OwnWriteLedger::isOwnWrite(const LibraryFileEvent& event,
                                const LibraryTree* publishedTree) const {
    if (event.requiresFullScan || publishedTree == nullptr) return false;
    const TreeStamp published = publishedTree->generatedAt();
    const std::string wanted = key(event.url);

    std::uint64_t ordinal = 0;
    base::Clock::Instant expiry;
    std::optional<ItemFingerprint> expected;
    {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(wanted);
        if (found == entries_.end()) return false;
        const Entry& entry = found->second;
        if (entry.tree != published) return false;
        if (entry.expiry < clock_.now()) return false;
        ordinal = entry.ordinal;
        expiry = entry.expiry;
        expected = entry.fingerprint;
    }

    if (ItemFingerprint::of(*fileSystem_, event.url) != expected) return false;

    // The path may have been registered again, acknowledged with another tree or dropped
    // while its item was read.
    std::lock_guard guard(lock_);
    const auto found = entries_.find(wanted);
    return found != entries_.end() && found->second.ordinal == ordinal &&
           found->second.tree == published && !(expiry < clock_.now());
}

std::optional<OwnWriteLedger::Entry> OwnWriteLedger::entry(const std::filesystem::path& url) const {
    const std::string wanted = key(url);
    std::lock_guard guard(lock_);
    const auto found = entries_.find(wanted);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::size_t OwnWriteLedger::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace velto::core
