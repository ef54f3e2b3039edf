#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCore/Store/StoreCounters.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

std::vector<InternalTamper> InternalIntegrity::check(
    const fs::path& library, const std::map<base::Uuid, AIRunResult>& archivedRuns,
    const fs::path& diagnostics, PlanTime now) const {
    const BubbleStorage storage = BubbleStorage::open(layout, storage::AtomicFile(environment),
                                                      std::make_shared<InternalIntegrity>(*this));

    std::set<base::Uuid> checked;
    {
        FolderScanner scanner(library, 3, nullptr, {}, storage, std::make_shared<StoreCounters>(),
                              environment);
        const LibraryTree tree = scanner.readTree();
        for (const Bubble& bubble : tree.allBubbles()) {
            if (bubble.uuid()) checked.insert(*bubble.uuid());
        }
    }
    // A Bubble whose folder has left the tree is still checked while its internal folder
    // says it belongs here.
    for (const base::Uuid& uuid : storage.uuids()) {
        const std::optional<BubbleOrigin> origin = storage.origin(uuid);
        if (origin && origin->folderURL &&
            storage::PathAlias::relative(*origin->folderURL, library))
            checked.insert(uuid);
    }

    std::set<base::Uuid> running;
    snapshots(library, [&](const base::Uuid& run, const fs::path&, const AIRunSnapshot& snapshot) {
        std::vector<base::Uuid> covered;
        for (const fs::path& root : snapshot.internalRoots()) {
            if (const auto uuid = base::Uuid::parse(root.filename().string()))
                covered.push_back(*uuid);
        }
        checked.insert(covered.begin(), covered.end());
        // Only a result the record journal archived itself counts as finished: a
        // "result.json" in the run folder is written where the agent can write too.
        if (const auto archived = archivedRuns.find(run); archived != archivedRuns.end()) {
            completed(archived->second);
        } else {
            running.insert(covered.begin(), covered.end());
        }
    });

    std::vector<std::pair<std::string, base::Uuid>> order;
    for (const base::Uuid& uuid : checked) {
        if (!running.contains(uuid)) order.emplace_back(uuid.uuidString(), uuid);
    }
    std::sort(order.begin(), order.end());

    std::vector<InternalTamper> found;
    std::exception_ptr failure;
    for (const auto& [text, uuid] : order) {
        try {
            std::vector<InternalTamper> tampers = check(uuid, diagnostics, now);
            found.insert(found.end(), std::make_move_iterator(tampers.begin()),
                         std::make_move_iterator(tampers.end()));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return found;
}

}  // namespace velto::core
