#include <filesystem>
#include <vector>

#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Maintenance/JunkSweeper.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace fs = std::filesystem;

JunkSweep::Report BubbleStore::sweepJunk(const fs::path& library, const LibraryTree& tree,
                                         const JunkSweep::Keep& keep) {
    JunkSweeper sweeper(storage(), setup_.environment, setup_.gate);
    return sweeper.sweep(library, tree, keep);
}

void BubbleStore::recordSweep(const JunkSweep::Report& report, const fs::path& library) {
    JunkSweeper sweeper(storage(), setup_.environment, setup_.gate);
    sweeper.record(report, currentLibraryRoot(library));
}

std::vector<JunkSweep::Report> BubbleStore::sweepLog(const fs::path& library) const {
    const JunkSweeper sweeper(
        BubbleStorage::open(setup_.layout, storage::AtomicFile(setup_.environment),
                            setup_.integrity),
        setup_.environment, setup_.gate);
    return sweeper.sweepLog(currentLibraryRoot(library));
}

}  // namespace velto::core
