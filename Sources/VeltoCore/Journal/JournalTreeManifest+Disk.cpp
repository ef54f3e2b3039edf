#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

std::uint16_t permissionBits(const storage::FileStatus& status) {
    return static_cast<std::uint16_t>(status.mode & 0777);
}

std::string childPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// What is there, refusing a link: the journal never looks through one.
const storage::FileStatus& examined(const JournalItem& item) {
    if (!item.exists()) throw JournalError::io(item.url(), item.missingError());
    if (item.status().isSymlink()) throw JournalError::unsafePath(item.url());
    return item.status();
}

void readInto(const JournalItem& item, const std::string& path,
              std::vector<JournalTreeManifest::Entry>& entries) {
    const storage::FileStatus& status = examined(item);
    if (status.isRegular()) {
        entries.push_back({path, status.size, item.digest(), permissionBits(status)});
        return;
    }
    if (!status.isDirectory()) throw JournalError::unsafePath(item.url());
    entries.push_back({path, 0, std::nullopt, permissionBits(status)});
    for (const JournalItem::Child& child : item.children()) {
        // A marker inside a tree being read would be copied into a tree whose own marker
        // could then not be told from it.
        if (child.name == JournalTreeManifest::completeMarkerName) {
            throw JournalError::conflict(item.url() / child.name);
        }
        readInto(item.child(child), childPath(path, child.name), entries);
    }
}

// One check of a tree against a manifest: the entries found by their composed paths, and
// which of them the tree has shown so far.
//
// With several threads, a file whose size and bits match is not hashed where the walk meets
// it: it waits, still open, with the files after it, and a batch of them is hashed at once.
// Every answer the walk gives afterwards (a mismatch, an error, the end) waits until the
// files before it are settled, and the first file in walking order that fails wins, so the
// result is the one the walk would give hashing each file in turn.
class Checker {
public:
    Checker(const JournalTreeManifest& manifest, const JournalTreeManifest::Hashing& hashing)
        : manifest_(manifest) {
        byPath_.reserve(manifest.entries.size());
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
            byPath_.emplace(composed(manifest.entries[i].path), i);
            if (!manifest.entries[i].isDirectory()) bytes += manifest.entries[i].size;
        }
        seen_.assign(manifest.entries.size(), false);
        if (hashing.threads > 1 && bytes >= hashing.parallelFrom) threads_ = hashing.threads;
    }

    bool run(const JournalItem& root) {
        bool visited = false;
        try {
            visited = visit(root, "", nullptr);
        } catch (...) {
            // A file met before the failure may fail first.
            const std::exception_ptr failure = std::current_exception();
            if (!settle()) return false;
            std::rethrow_exception(failure);
        }
        return settle() && visited;
    }

    // Every entry shown: with paths unique, exactly the manifest's tree.
    bool complete() const { return seenCount_ == manifest_.entries.size(); }

private:
    // A file whose digest is still to be compared.
    struct Pending {
        JournalItem item;
        const std::string* digest;
    };

    // At most this many files wait, each holding a descriptor.
    static constexpr std::size_t kBatch = 64;

    // `item` is the entry at `path`; `own`, when given, is `item` itself, which a file waiting
    // for its hash may take over.
    bool visit(const JournalItem& item, const std::string& path, JournalItem* own) {
        auto found = byPath_.find(composed(path));
        if (found == byPath_.end()) return false;
        const JournalTreeManifest::Entry& entry = manifest_.entries[found->second];
        const storage::FileStatus& status = examined(item);
        if (entry.sha256) {
            // Size and permission bits first: a file that differs there is never read.
            if (!status.isRegular() || status.size != entry.size ||
                permissionBits(status) != entry.permissions) {
                return false;
            }
            if (threads_ > 1 && own) {
                pending_.push_back({std::move(*own), &*entry.sha256});
                if (pending_.size() >= kBatch && !settle()) return false;
            } else if (item.digest() != *entry.sha256) {
                // Digests compare as text, as `hash` writes them: an upper-case one never
                // matches.
                return false;
            }
        } else {
            if (!status.isDirectory()) return false;
            for (const JournalItem::Child& child : item.children()) {
                JournalItem inside = item.child(child);
                if (path.empty() && child.name == JournalTreeManifest::completeMarkerName) {
                    if (!markerIsCorrect(inside)) return false;
                    continue;
                }
                if (!visit(inside, childPath(path, child.name), &inside)) return false;
            }
        }
        if (!seen_[found->second]) {
            seen_[found->second] = true;
            ++seenCount_;
        }
        return true;
    }

    // Hashes the waiting files, on up to `threads_` threads, and answers for the first that
    // fails: its error is thrown, a mismatch gives false. Files after one that failed are
    // left unread where possible.
    bool settle() {
        std::vector<Pending> batch = std::move(pending_);
        pending_.clear();
        const std::size_t count = batch.size();
        if (count == 0) return true;
        std::vector<char> matched(count, 0);
        std::vector<std::exception_ptr> errors(count);
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> firstFailed{count};
        const auto work = [&] {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                // Taken in order, so every file before the first failure is settled.
                if (i > firstFailed.load()) return;
                try {
                    matched[i] = batch[i].item.digest() == *batch[i].digest;
                } catch (...) {
                    errors[i] = std::current_exception();
                }
                if (!matched[i]) {
                    std::size_t known = firstFailed.load();
                    while (i < known && !firstFailed.compare_exchange_weak(known, i)) {
                    }
                }
            }
        };
        {
            std::vector<base::Task<void>> helpers;
            const std::size_t extra = std::min<std::size_t>(threads_, count) - 1;
            helpers.reserve(extra);
            for (std::size_t k = 0; k < extra; ++k)
                helpers.emplace_back(work);
            work();
            for (base::Task<void>& helper : helpers)
                helper.get();
        }
        const std::size_t failed = firstFailed.load();
        if (failed == count) return true;
        if (errors[failed]) std::rethrow_exception(errors[failed]);
        return false;
    }

    static std::string composed(const std::string& path) {
        return base::isAscii(path) ? path : base::normalizeNFC(path);
    }

    bool markerIsCorrect(const JournalItem& marker) {
        const storage::FileStatus& status = examined(marker);
        if (!status.isRegular()) return false;
        if (!markerData_) markerData_ = manifest_.markerData();
        return marker.holdsExactly(*markerData_);
    }

    const JournalTreeManifest& manifest_;
    std::unordered_map<std::string, std::size_t> byPath_;
    std::vector<bool> seen_;
    std::size_t seenCount_ = 0;
    std::optional<std::string> markerData_;
    unsigned threads_ = 1;
    std::vector<Pending> pending_;
};

}  // namespace

JournalTreeManifest JournalTreeManifest::read(const fs::path& root, storage::FileSystem& files) {
    JournalTreeManifest manifest;
    readInto(JournalItem::at(root, files), "", manifest.entries);
    return manifest;
}

std::string JournalTreeManifest::hash(const fs::path& file, storage::FileSystem& files) {
    const JournalItem item = JournalItem::at(file, files);
    examined(item);
    return item.digest();
}

bool JournalTreeManifest::check(const fs::path& root, bool partial,
                                storage::FileSystem& files) const {
    return check(JournalItem::at(root, files), partial);
}

JournalTreeManifest::Hashing JournalTreeManifest::Hashing::standard() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return Hashing{std::clamp(hardware, 1u, 4u), std::int64_t(64) << 20};
}

bool JournalTreeManifest::check(const JournalItem& root, bool partial) const {
    return check(root, partial, Hashing::standard());
}

bool JournalTreeManifest::check(const JournalItem& root, bool partial,
                                const Hashing& hashing) const {
    // Nothing there is a correct empty part of the tree, and not the tree.
    if (!root.exists()) return partial;
    if (entries.empty()) return false;
    Checker checker(*this, hashing);
    if (!checker.run(root)) return false;
    return partial || checker.complete();
}

}  // namespace velto::core
