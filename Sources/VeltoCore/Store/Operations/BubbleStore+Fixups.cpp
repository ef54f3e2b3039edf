// The store's fix-up workers: one per library root, kicked when tickets are queued.

#include <exception>
#include <string>
#include <string_view>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("PathFixup");
    return instance;
}

// "/private/var/…" and "/private/tmp/…" name the same places as "/var/…" and "/tmp/…".
std::string workerKey(const fs::path& root) {
    std::string text = root.string();
    constexpr std::string_view kPrivate = "/private";
    if (text.starts_with("/private/var/") || text.starts_with("/private/tmp/"))
        text.erase(0, kPrivate.size());
    return text;
}

}  // namespace

PathFixupTiming BubbleStore::fixupTiming() {
    return PathFixupTiming{.start = 1.5, .retry = 5, .quiet = 2, .idle = 1};
}

bool BubbleStore::automaticFixups() {
    return base::Environment::current().value("VELTO_PATH_FIXUPS") != std::string_view("0");
}

std::shared_ptr<PathFixupWorker> BubbleStore::fixupWorker(const fs::path& root) {
    const std::shared_ptr<ChangeJournal> changes = journal(root);
    const std::string key = workerKey(changes->paths().root.url());
    std::lock_guard lock(mutex_);
    if (const auto found = workers_.find(key); found != workers_.end()) return found->second;
    auto made = PathFixupWorker::create(changes->paths().root.url(), changes, weak_from_this(),
                                        fixupTiming());
    return workers_.emplace(key, std::move(made)).first->second;
}

void BubbleStore::queueFixups(const fs::path& root) noexcept {
    try {
        setup_.gate->withEntry("安排路径修复", [&] {
            if (!automaticFixups()) return;
            fixupWorker(root)->kick();
        });
    } catch (const base::CancellationError&) {
    } catch (const std::exception& error) {
        logger().error("无法安排路径修复：{}", ErrorDescription::describe(error));
    }
}

}  // namespace velto::core
