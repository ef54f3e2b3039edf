#include "VeltoCore/Store/Compat/ProcessLibraryStore.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

struct InstallSlot {
    enum class Assembly { available, preparing, installed };

    std::mutex lock;
    Assembly assembly = Assembly::available;
    std::shared_ptr<CompatBubbleStore> store;
};

InstallSlot& slot() {
    static InstallSlot installed;
    return installed;
}

struct CompatSlot {
    std::mutex lock;
    std::shared_ptr<CompatBubbleStore> store;
};

CompatSlot& compatSlot() {
    static CompatSlot installed;
    return installed;
}

}  // namespace

const base::TaskLocal<std::shared_ptr<CompatBubbleStore>>& CompatBubbleStore::contextualStore() {
    static const base::TaskLocal<std::shared_ptr<CompatBubbleStore>> bound{nullptr};
    return bound;
}

std::shared_ptr<CompatBubbleStore> CompatBubbleStore::installed() {
    std::lock_guard guard(compatSlot().lock);
    return compatSlot().store;
}

void CompatBubbleStore::setInstalled(std::shared_ptr<CompatBubbleStore> store) {
    std::lock_guard guard(compatSlot().lock);
    compatSlot().store = std::move(store);
}

std::shared_ptr<CompatBubbleStore> ProcessLibraryStore::modern() {
    if (auto bound = CompatBubbleStore::contextualStore().get()) return bound;
    InstallSlot& installed = slot();
    std::lock_guard guard(installed.lock);
    if (installed.assembly == InstallSlot::Assembly::installed) return installed.store;
    return nullptr;
}

void ProcessLibraryStore::beginInstall() {
    InstallSlot& installed = slot();
    std::lock_guard guard(installed.lock);
    if (installed.assembly != InstallSlot::Assembly::available) {
        base::Logger("Store").fault("the compatibility store is installed twice");
        std::fputs("ProcessLibraryStore: the compatibility store is installed twice\n", stderr);
        std::abort();
    }
    installed.assembly = InstallSlot::Assembly::preparing;
}

void ProcessLibraryStore::finishInstall(std::shared_ptr<CompatBubbleStore> store) {
    {
        InstallSlot& installed = slot();
        std::lock_guard guard(installed.lock);
        installed.assembly = InstallSlot::Assembly::installed;
        installed.store = store;
    }
    CompatBubbleStore::setInstalled(std::move(store));
}

void ProcessLibraryStore::abandonInstall() {
    InstallSlot& installed = slot();
    std::lock_guard guard(installed.lock);
    installed.assembly = InstallSlot::Assembly::available;
}

std::shared_ptr<LibraryGate> ProcessLibraryStore::gate() {
    if (auto store = modern()) return store->gate();
    return BubbleStore::shared()->gate();
}

ProcessLibraryStore::Current ProcessLibraryStore::current() {
    if (auto store = modern()) return store;
    return BubbleStore::shared();
}

std::shared_ptr<LibraryIndex> ProcessLibraryStore::libraryIndex(const fs::path& root,
                                                                std::optional<fs::path> cacheURL,
                                                                bool deferRecovery) {
    if (auto store = modern()) return store->libraryIndex(root, std::move(cacheURL), deferRecovery);
    const std::shared_ptr<BubbleStore> store = BubbleStore::shared();
    return store->gate()->withEntry("libraryIndex", [&] {
        return store->libraryIndex(root, std::move(cacheURL), deferRecovery);
    });
}

fs::path ProcessLibraryStore::libraryBoards(const fs::path& root) {
    if (auto store = modern()) return store->layout().libraryBoards(root);
    return BubbleStore::shared()->libraryBoards(root);
}

LibraryHealthReport ProcessLibraryStore::runHealthCheck(const fs::path& root, bool force) {
    if (auto store = modern()) return store->runHealthCheck(root, force);
    return BubbleStore::shared()->runHealthCheck(root, force);
}

std::optional<BubbleOrigin> ProcessLibraryStore::origin(const base::Uuid& uuid) {
    if (auto store = modern()) return store->origin(uuid);
    return BubbleStore::shared()->origin(uuid);
}

fs::path ProcessLibraryStore::directory(const base::Uuid& uuid) {
    if (auto store = modern()) return store->layout().directory(uuid) / "";
    return BubbleStore::shared()->directory(uuid);
}

}  // namespace velto::core
