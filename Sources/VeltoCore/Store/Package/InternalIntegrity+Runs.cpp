#include <fcntl.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;
using Kind = AIRunSnapshot::Entry::Kind;

namespace {

// Whether `current` is still the file the run left: the fields of a fingerprint, two
// absent hashes counting as equal. Identity and change time do not take part: an
// acceptance records content, not the inode that holds it.
bool asTheRunLeftIt(const AIRunSnapshot::Entry& current, const AIRunSnapshot::Entry& after) {
    return current.kind == Kind::file && current.size == after.size &&
           current.modified == after.modified && current.hash == after.hash &&
           current.permissions == after.permissions;
}

}  // namespace

fs::path InternalIntegrity::runAcceptedURL(const base::Uuid& run) const {
    return integrityFolder() / "ai-runs" / (run.lowercaseString() + ".json");
}

void InternalIntegrity::snapshots(const fs::path& library, const SnapshotBody& body) const {
    storage::FileSystem& files = *environment.fileSystem;
    const BubbleStorage storage = BubbleStorage::open(layout, storage::AtomicFile(environment),
                                                      std::make_shared<InternalIntegrity>(*this));
    const std::string root = storage::PathAlias::standardized(library);
    for (const base::Uuid& bubble : storage.uuids()) {
        const fs::path runs = layout.runs(bubble);
        StorageFiles::requireNoSymlinks(files, runs);
        const auto names = listed(files, runs);
        if (!names) continue;
        for (const std::string& name : *names) {
            const auto run = base::Uuid::parse(name);
            if (!run) continue;
            const fs::path folder = runs / name;
            const fs::path manifest = folder / "manifest.json";
            StorageFiles::requireNoSymlinks(files, manifest);
            if (!storage::FileIdentity::exists(files, manifest)) continue;
            std::string bytes;
            try {
                bytes = storage::readAll(files, manifest, PlanJson::maxDocumentBytes);
            } catch (const StorageError& error) {
                throwCoreError(error, manifest);
            }
            const AIRunSnapshot snapshot = AIRunSnapshot::fromManifest(bytes);
            if (storage::PathAlias::standardized(snapshot.library) != root) continue;
            body(*run, folder, snapshot);
        }
    }
}

std::vector<base::Uuid> InternalIntegrity::snapshotRunIDs(const fs::path& library) const {
    std::vector<base::Uuid> runs;
    snapshots(library, [&](const base::Uuid& run, const fs::path&, const AIRunSnapshot&) {
        runs.push_back(run);
    });
    return runs;
}

void InternalIntegrity::completed(const AIRunResult& result) const {
    storage::FileSystem& files = *environment.fileSystem;
    const fs::path marker = runAcceptedURL(result.recordID());
    StorageFiles::requireNoSymlinks(files, marker);
    if (storage::FileIdentity::exists(files, marker)) return;

    for (const AIRunSnapshot::Entry& after : result.after) {
        if (after.kind != Kind::file || !protectedPath(after.path)) continue;
        // Examined from its folder without following any link; gone (ENOENT, ENOTDIR) is
        // passed over, any other failure is the journal's I/O error.
        const auto current = AIRunFiles::entry(files, after.path, true);
        if (!current || !asTheRunLeftIt(*current, after)) continue;
        accept(after.path, after.hash);
    }

    std::unordered_set<std::string> remaining;
    remaining.reserve(result.after.size());
    for (const AIRunSnapshot::Entry& after : result.after)
        remaining.insert(after.path.native());
    for (const AIRunSnapshot::Entry& before : result.snapshot.entries) {
        if (remaining.contains(before.path.native())) continue;
        if (storage::FileIdentity::exists(files, before.path)) continue;
        acceptRemoval(before.path);
    }

    save(true, marker, environment);
}

}  // namespace velto::core
