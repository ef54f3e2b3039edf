#include <filesystem>
#include <optional>
#include <vector>

#include "VeltoCore/Conversation/History/HistoryCandidates.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// The search over this store, made for one call. Resuming adoptions is the empty work of its
// entry: this store starts none yet.
HistoryCandidates historyLookup(const std::shared_ptr<BubbleStore>& store,
                                const std::shared_ptr<const IntegrityAccepting>& integrity) {
    const auto gate = store->gate();
    return HistoryCandidates{
        .storage = BubbleStorage::open(store->layout(), storage::AtomicFile(store->environment()),
                                       integrity),
        .gate = gate,
        .files = store->environment().fileSystem,
        .recoverAdoptions = [store] { store->recoverInboxAdoptions(std::nullopt); },
        .resumeAdoptions = [gate] { gate->withEntry("resumeInboxAdoptions", [] {}); },
        .loadTree =
            [store](const fs::path& root) {
                return store->libraryIndex(root, std::nullopt, false)->load();
            },
    };
}

}  // namespace

std::vector<SessionRecord> BubbleStore::historyCandidates(const fs::path& root) {
    return historyLookup(shared_from_this(), setup_.integrity).historyCandidates(root);
}

std::optional<Bubble> BubbleStore::historyBubble(const base::Uuid& conversation,
                                                 const fs::path& root) {
    return historyLookup(shared_from_this(), setup_.integrity).historyBubble(conversation, root);
}

bool BubbleStore::inboxStillExists(const SessionRecord& record) const {
    return storage::FileIdentity::exists(*setup_.environment.fileSystem, record.workingDirectory);
}

}  // namespace velto::core
