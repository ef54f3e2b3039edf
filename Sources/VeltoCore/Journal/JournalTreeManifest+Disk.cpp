#include <unordered_map>
#include <vector>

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
class Checker {
public:
    explicit Checker(const JournalTreeManifest& manifest) : manifest_(manifest) {
        byPath_.reserve(manifest.entries.size());
        for (std::size_t i = 0; i < manifest.entries.size(); ++i)
            byPath_.emplace(composed(manifest.entries[i].path), i);
        seen_.assign(manifest.entries.size(), false);
    }

    bool visit(const JournalItem& item, const std::string& path) {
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
            // Digests compare as text, as `hash` writes them: an upper-case one never matches.
            if (item.digest() != *entry.sha256) return false;
        } else {
            if (!status.isDirectory()) return false;
            for (const JournalItem::Child& child : item.children()) {
                if (path.empty() && child.name == JournalTreeManifest::completeMarkerName) {
                    if (!markerIsCorrect(item.child(child))) return false;
                    continue;
                }
                if (!visit(item.child(child), childPath(path, child.name))) return false;
            }
        }
        if (!seen_[found->second]) {
            seen_[found->second] = true;
            ++seenCount_;
        }
        return true;
    }

    // Every entry shown: with paths unique, exactly the manifest's tree.
    bool complete() const { return seenCount_ == manifest_.entries.size(); }

private:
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

bool JournalTreeManifest::check(const JournalItem& root, bool partial) const {
    // Nothing there is a correct empty part of the tree, and not the tree.
    if (!root.exists()) return partial;
    if (entries.empty()) return false;
    Checker checker(*this);
    if (!checker.visit(root, "")) return false;
    return partial || checker.complete();
}

}  // namespace velto::core
