#pragma once

// What each finished change left on disk, remembered for a few seconds so that the library
// index of a library session can drop the file events those writes cause instead of
// rescanning.
//
// The session's change writer registers the effects of every finished change; the session
// acknowledges the change with the first tree it obtains that contains it; the index asks
// about every event against the tree it has published. An event is the session's own only
// while the published tree is the one that acknowledged the change, the registration is at
// most five seconds old on the ledger's clock, and the item at the path still has the
// fingerprint it had right after the change (ItemFingerprint). A match does not consume the
// entry: every event of that path is recognised until the entry expires or is replaced.
//
// One lock guards the entries, held only for map work and the clock reads that go with it:
// fingerprints (status, listings, content hashes) are taken outside it, so a large file never
// holds up the other parties. Because a query's fingerprint is taken unlocked, the answer is
// confirmed under the lock against the very registration it started from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/ItemFingerprint.hpp"
#include "VeltoCore/Index/OwnWriteChecking.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class LibraryTree;

class OwnWriteLedger final : public OwnWriteChecking {
public:
    using TreeStamp = base::Iso8601::TimePoint;

    static constexpr base::Clock::Duration kLifetime = std::chrono::seconds(5);
    static constexpr std::size_t kCapacity = 4096;

    struct Entry {
        base::Uuid change;
        ItemFingerprint fingerprint;
        base::Clock::Instant expiry;
        // Unique and increasing over the ledger's life: tells a registration from a later one
        // of the same path.
        std::uint64_t ordinal = 0;
        // The `generatedAt` of the tree that acknowledged the change.
        std::optional<TreeStamp> tree;
    };

    // `clock` (which must outlive the ledger) dates every registration and expiry; items are
    // read through `fileSystem`.
    explicit OwnWriteLedger(const base::Clock& clock,
                            std::shared_ptr<storage::FileSystem> fileSystem =
                                std::make_shared<storage::RealFileSystem>());
    OwnWriteLedger(const OwnWriteLedger&) = delete;
    OwnWriteLedger& operator=(const OwnWriteLedger&) = delete;

    // Registers what one finished change did, given as its step effects (each with a `value`
    // variant of wrote / moved / copied tree / removed / folder changed): a move gives its
    // source and then its destination, every other effect its one location (a write's hash is
    // not used). A template so that this component stays below the change plans.
    template <class Effects>
    void registerEffects(const Effects& effects, const base::Uuid& change);

    // Remembers each location with its fingerprint now, replacing what an earlier
    // registration left at the same path (within one call the last mention wins); a location
    // without a fingerprint forgets its path instead. Expired entries are dropped first;
    // above the capacity, those that expire first (the earliest registered among equals).
    void registerLocations(const std::vector<std::filesystem::path>& urls,
                           const base::Uuid& change);

    // Stamps every entry of `change` with the tree's `generatedAt`, replacing an earlier
    // stamp.
    void acknowledge(const base::Uuid& change, const LibraryTree& tree);

    // Never fails; whenever a condition cannot be established the answer is false.
    bool isOwnWrite(const LibraryFileEvent& event, const LibraryTree* publishedTree) const override;

    // The key a path is remembered under: standardised, "/private/var/" and "/private/tmp/"
    // folded, its bytes otherwise as given.
    static std::string key(const std::filesystem::path& url);

    std::optional<Entry> entry(const std::filesystem::path& url) const;
    std::size_t count() const;

private:
    const base::Clock& clock_;
    std::shared_ptr<storage::FileSystem> fileSystem_;

    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t ordinal_ = 0;
};

template <class Effects>
void OwnWriteLedger::registerEffects(const Effects& effects, const base::Uuid& change) {
    std::vector<std::filesystem::path> urls;
    for (const auto& effect : effects) {
        std::visit(
            [&urls](const auto& value) {
                if constexpr (requires { value.from; }) {
                    urls.push_back(value.from);
                    urls.push_back(value.to);
                } else if constexpr (requires { value.url; }) {
                    urls.push_back(value.url);
                } else {
                    urls.push_back(value.to);
                }
            },
            effect.value);
    }
    registerLocations(urls, change);
}

}  // namespace velto::core
