// The store's journals: one per library, made on first use, and the state of their changes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoCore/Builtin/BuiltinReferenceMigration.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// "/private/var/…" and "/private/tmp/…" name the places "/var/…" and "/tmp/…" name where
// those are links; keys stay equal to the ones stored on such a system.
std::string withoutPrivate(std::string text) {
    constexpr std::string_view kPrivate = "/private";
    if (text.starts_with("/private/var/") || text.starts_with("/private/tmp/"))
        text.erase(0, kPrivate.size());
    return text;
}

}  // namespace

fs::path BubbleStore::currentLibraryRoot(const fs::path& url) const {
    const std::string key = withoutPrivate(storage::PathAlias::standardized(url));
    std::lock_guard lock(mutex_);
    if (const auto found = libraryRedirects_.find(key); found != libraryRedirects_.end())
        return found->second;
    return url;
}

std::string BubbleStore::libraryKey(const fs::path& url) const {
    const storage::LibraryRoot resolved =
        storage::LibraryRoot::resolve(*setup_.environment.fileSystem, currentLibraryRoot(url));
    return withoutPrivate(resolved.path().string());
}

std::shared_ptr<ChangeJournal> BubbleStore::journal(const fs::path& root) {
    const fs::path current = currentLibraryRoot(root);
    const std::string key = libraryKey(current);
    {
        std::lock_guard lock(mutex_);
        if (auto found = journals_.find(key); found != journals_.end()) return found->second;
    }
    std::lock_guard building(building_);
    bool healthBusy = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = journals_.find(key); found != journals_.end()) return found->second;
        healthBusy = !activeBubbles_.empty();
    }
    storage::LibraryRoot opened =
        storage::LibraryRoot::open(setup_.environment.fileSystem, current);
    std::function<void()> handOver;
    if (autoFixups_) {
        // The journal calls this once its lock is free, from inside the change's lease; the
        // worker is kicked outside that lease and any exclusive access, so that it never
        // joins the change's lease nor runs through a library move's exclusive access.
        handOver = [weak = weak_from_this(), url = opened.url()] {
            const std::optional<LibraryExclusive> noExclusive;
            LibraryLease::withCurrent(nullptr, [&] {
                LibraryExclusive::withCurrent(noExclusive, [&] {
                    if (const auto store = weak.lock()) store->queueFixups(url);
                });
            });
        };
    }
    ChangeJournal::Setup setup{
        .root = std::move(opened),
        .store = StoreFiles::open(setup_.layout, setup_.environment, setup_.gate, counters_,
                                  setup_.integrity),
        .gate = setup_.gate,
        .trashRoots = setup_.trashRoots,
        .recycle = setup_.recycle,
        .onFixupsQueued = std::move(handOver),
        .automaticReferenceUpkeep = autoFixups_,
        .healthBusy = healthBusy,
    };
    auto made = std::make_shared<ChangeJournal>(std::move(setup));
    std::lock_guard lock(mutex_);
    return journals_.emplace(key, std::move(made)).first->second;
}

std::shared_ptr<ChangePreparing> BubbleStore::writer(const fs::path& url) {
    const std::shared_ptr<ChangeJournal> changes = journal(url);
    {
        auto held = changes->enter();
        changes->recover(held);
    }
    return std::make_shared<LegacyChangeSubmitter>(changes);
}

JournalProgress& BubbleStore::changeProgress(const fs::path& url) {
    return journal(url)->progress();
}

std::vector<ChangeAttention> BubbleStore::changeAttentions(const fs::path& url) {
    return setup_.gate->withEntry("changeAttentions", [&] {
        prepareJournal(url);
        const std::shared_ptr<ChangeJournal> changes = journal(url);
        auto held = changes->enter();
        return changes->attentions(held);
    });
}

void BubbleStore::resolveAttention(const base::Uuid& id, ChangeAttentionAction action,
                                   const fs::path& root) {
    setup_.gate->withEntry("resolveAttention", [&] {
        const std::shared_ptr<LibraryIndex> index = libraryIndex(root, std::nullopt, false);
        // The index's edits and event batches wait while the decision runs and its tree is
        // published; the flag is given back on every path.
        LibraryIndex::Busy busy(*index);
        const std::shared_ptr<ChangeJournal> changes = journal(root);
        {
            auto held = changes->enter();
            changes->resolve(held, id, action, std::nullopt);
        }
        const fs::path libraryRoot = changes->paths().root.url();
        const LibraryTree tree = scan(libraryRoot, 3);
        JournalOwnWrites::shared().acknowledge(id, tree);
        index->publish(tree, false);
    });
}

void BubbleStore::migrateBuiltinReferences(const fs::path& root, AppStateStore& state) {
    setup_.gate->withEntry("migrateBuiltinReferences",
                           [&] { BuiltinReferenceMigration::migrate(root, state, *this); });
}

}  // namespace velto::core
