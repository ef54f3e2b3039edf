#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoCore/Store/Package/LibraryHealthStorage.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// How many of the library's files one health check samples.
constexpr std::int64_t kHealthSampleLimit = 50;

PlanTime nowOf(const storage::StorageEnvironment& environment) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(environment.now());
}


}  // namespace

JournalStatus BubbleStore::journalStatus(const fs::path& root) {
    const fs::path folder = journal(root)->location();
    return JournalStatus::read(*setup_.environment.fileSystem, folder);
}

LibraryHealthReport BubbleStore::runHealthCheck(const fs::path& root, bool force) {
    return setup_.gate->withEntry("runHealthCheck", [&] {
        const std::shared_ptr<ChangeJournal> changes = journal(root);
        const PlanTime now = nowOf(setup_.environment);
        return changes->gate()->withEntry("checkHealth", [&] {
            auto held = changes->enter();
            return changes->checkHealth(held, now, force, kHealthSampleLimit);
        });
    });
}

std::optional<LibraryHealthReport> BubbleStore::healthReport(const fs::path& root) const {
    const storage::LibraryRoot library =
        storage::LibraryRoot::resolve(*setup_.environment.fileSystem, currentLibraryRoot(root));
    return LibraryHealthStorage(setup_.layout.diagnostics(library), setup_.environment).latest();
}

std::vector<InternalTamper> BubbleStore::checkInternalIntegrity(const fs::path& root) {
    return setup_.gate->withEntry("checkInternalIntegrity", [&] {
        // Another process may hold the library's journal: the check only reads.
        prepareJournal(root);
        const std::shared_ptr<ChangeJournal> changes = journal(root);
        auto held = changes->enter();
        return changes->checkInternalIntegrity(held, nowOf(setup_.environment));
    });
}

void BubbleStore::restoreInternalVersion(const InternalTamper& tamper, const fs::path& root) {
    setup_.gate->withEntry("restoreInternalVersion", [&] {
        const std::shared_ptr<ChangeJournal> changes = journal(root);
        auto held = changes->enter();
        changes->restoreInternalVersion(held, tamper);
    });
}

}  // namespace velto::core
