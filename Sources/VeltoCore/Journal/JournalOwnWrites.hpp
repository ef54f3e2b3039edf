#pragma once

// The paths that finished change records wrote, remembered for a few seconds so that the
// library index can drop the file events those writes cause instead of rescanning.
//
// The journal registers a record when it archives it; the Bubble store acknowledges the
// record with the library tree that contains the change; the index asks about every event
// against the tree it has published. An event is the application's own only while the
// published tree is the one that acknowledged the write, the write is at most five seconds
// old by the clock of the store that made it, and the item at the path is still exactly what
// the journal left there (its fingerprint).
//
// A fingerprint (ItemFingerprint) is compared for equality only and never stored.
//
// One lock guards the entries, held only to copy or change them: fingerprints are computed
// and clocks read outside it, so a large file never holds up the other parties.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Index/ItemFingerprint.hpp"
#include "VeltoCore/Index/OwnWriteChecking.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryTree;

class JournalOwnWrites final : public OwnWriteChecking {
public:
    using Date = std::chrono::system_clock::time_point;
    using Clock = storage::StorageEnvironment::Now;
    using TreeStamp = base::Iso8601::TimePoint;

    static constexpr std::chrono::seconds kLifetime{5};
    static constexpr std::size_t kCapacity = 4096;

    struct Entry {
        base::Uuid recordID;
        // The key: the path standardised, "/private/var/" and "/private/tmp/" folded, in NFC.
        std::string path;
        ItemFingerprint fingerprint;
        Date expires;
        // The clock of the registering store; every expiry test of this entry reads it. Entries
        // of one registration share it.
        std::shared_ptr<const Clock> now;
        // The file system of the registering store; later fingerprints of the path read
        // through it.
        std::shared_ptr<storage::FileSystem> fileSystem;
        // The `generatedAt` of the tree that acknowledged the record.
        std::optional<TreeStamp> treeStamp;
    };

    // The paths one finished record touched.
    struct Writes {
        base::Uuid recordID;
        // The Bubbles the record concerns: their internal folders may be registered.
        std::vector<base::Uuid> subjects;
        std::vector<std::filesystem::path> urls;
    };

    // The one registry of the process, never released.
    static JournalOwnWrites& shared();

    JournalOwnWrites() = default;
    JournalOwnWrites(const JournalOwnWrites&) = delete;
    JournalOwnWrites& operator=(const JournalOwnWrites&) = delete;

    // What `record` wrote: of each step that is done, the operation as carried out (else as
    // planned), its `path` and its `to`, each once, in step order. A template over the change
    // record, whose format is built on this component.
    template <class Record>
    static Writes writes(const Record& record);

    // Registers what `record` wrote; see `registerWrites`.
    template <class Record>
    void registerRecord(const Record& record, const JournalPaths& paths) {
        registerWrites(writes(record), paths);
    }

    // Remembers each path of `writes` that `paths` lets the record touch, with its
    // fingerprint now and an expiry five seconds from now by the clock of `paths`' store,
    // replacing what an earlier record left at the same path. A refused path or one without
    // a fingerprint is skipped. Expired entries are dropped; above the capacity, those that
    // expire first. Fails only with JournalAbort from a test hook, registering nothing.
    void registerWrites(const Writes& writes, const JournalPaths& paths);

    // Stamps every entry of record `id` with the tree's `generatedAt`.
    void acknowledge(const base::Uuid& id, const LibraryTree& tree);

    // Whether `event` is the echo of a registered write: not a full scan, an entry at its
    // path that has not expired, stamped with the `generatedAt` of `tree` when a tree is
    // given, and the fingerprint of the item there unchanged. Never fails.
    bool contains(const LibraryFileEvent& event, const LibraryTree* tree) const;
    bool isOwnWrite(const LibraryFileEvent& event,
                    const LibraryTree* publishedTree) const override {
        return contains(event, publishedTree);
    }

    // The key a path is remembered under.
    static std::string key(const std::filesystem::path& url);

    // A copy of the entry at `url`'s key, expired or not.
    std::optional<Entry> entry(const std::filesystem::path& url) const;
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

template <class Record>
JournalOwnWrites::Writes JournalOwnWrites::writes(const Record& record) {
    Writes result{record.id, record.subjects, {}};
    std::unordered_set<std::string_view> seen;
    auto collect = [&](std::string_view path) {
        if (seen.insert(path).second) result.urls.emplace_back(path);
    };
    for (const auto& step : record.steps) {
        if (step.status != decltype(step.status)::done) continue;
        const auto& operation = step.result ? *step.result : step.args;
        collect(operation.path);
        if (operation.to) collect(*operation.to);
    }
    return result;
}

}  // namespace velto::core
