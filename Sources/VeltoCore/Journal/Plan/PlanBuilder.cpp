#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"

#include <algorithm>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Library/LibrarySessionError.hpp"
#include "VeltoCore/Store/StoreLocations.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

PlanTime PlanBuilder::currentTime() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::string PlanBuilder::comparedKey(const std::filesystem::path& url) {
    std::string text = PathAlias::fold(PathAlias::standardized(url));
    if (base::isAscii(text) || !base::isValidUtf8(text)) return text;
    return base::normalizeNFC(text);
}

PlanBuilder::PlanBuilder(ChangeKind kind, std::string title, PlanContext context,
                         const std::vector<base::Uuid>& subjects, ChangeInitiator initiator,
                         base::Uuid id, PlanTime now)
    : context_(std::move(context)), plan_(id, kind, std::move(title), initiator, now, subjects) {
    bubblesFolder_ = PathAlias::standardized(StoreLocations::bubbles(context_.layout));
    packageFolder_ = StoreLocations::package(context_.layout);
    inboxFolder_ = StoreLocations::inboxRoot(context_.layout);
    storageFolder_ = StoreLocations::libraryStorage(context_.layout, context_.root);
    bubblesKey_ = comparedKey(bubblesFolder_);
    packageKey_ = comparedKey(packageFolder_);
    inboxKey_ = comparedKey(inboxFolder_);
}

void PlanBuilder::checkedPath(const std::filesystem::path& url) const {
    if (memo_) return memo_->checked(url);
    PlanFiles::checked(url);
}

std::optional<storage::FileStatus> PlanBuilder::diskInfo(const std::filesystem::path& url) const {
    if (memo_) return memo_->info(url);
    return PlanFiles::info(url);
}

bool PlanBuilder::diskExists(const std::filesystem::path& url) const {
    if (memo_) return memo_->exists(url);
    return storage::FileIdentity::exists(*storage::FileSystem::real(), url);
}

void PlanBuilder::requireWritable(const std::filesystem::path& url,
                                  const std::filesystem::path& at) const {
    if (memo_) return memo_->requireWritable(url, at);
    PlanFiles::requireWritable(url, at);
}

void PlanBuilder::addSubject(const base::Uuid& uuid) {
    if (std::find(plan_.subjects.begin(), plan_.subjects.end(), uuid) == plan_.subjects.end()) {
        plan_.subjects.push_back(uuid);
    }
}

void PlanBuilder::subject(const base::Uuid& uuid) {
    addSubject(uuid);
}

void PlanBuilder::fixup(const base::Uuid& uuid, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
    plan_.fixups.push_back(PathFixup{uuid, from, to});
}

void PlanBuilder::append(PlanStep step) {
    appendStep(std::move(step));
}

void PlanBuilder::appendStep(PlanStep step) {
    const std::size_t index = plan_.steps.size();
    StepPlace place;
    try {
        place.pathUrl = PathAlias::fold(PathAlias::standardized(resolve(step.path)));
        place.pathKey = comparedKey(place.pathUrl);
        if (step.to) {
            place.toUrl = PathAlias::fold(PathAlias::standardized(resolve(*step.to)));
            place.toKey = comparedKey(place.toUrl);
        }
        place.resolved = true;
    } catch (const JournalError&) {
        // A scope the plan does not declare: the step names no place, so no path is
        // projected through it.
        place = StepPlace{};
    }
    if (place.resolved) {
        byPath_[place.pathKey].push_back(index);
        if (auto parent = PlanPath::parentKey(place.pathKey)) {
            byParent_[std::string(*parent)].push_back(index);
        }
        if (place.toKey) {
            if (*place.toKey != place.pathKey) byPath_[*place.toKey].push_back(index);
            if (auto parent = PlanPath::parentKey(*place.toKey)) {
                auto& list = byParent_[std::string(*parent)];
                if (list.empty() || list.back() != index) list.push_back(index);
            }
        }
    }
    places_.push_back(std::move(place));
    plan_.steps.push_back(std::move(step));
}

void PlanBuilder::allow(const std::filesystem::path& folder) {
    directoryOnly_.erase(declare(folder));
}

std::int64_t PlanBuilder::declare(const std::filesystem::path& folder) {
    std::string key = comparedKey(folder);
    for (std::size_t i = 0; i < scopeKeys_.size(); ++i) {
        if (scopeKeys_[i] == key) return static_cast<std::int64_t>(i);
    }
    plan_.scopes.emplace_back(PathAlias::fold(PathAlias::standardized(folder)));
    scopeKeys_.push_back(std::move(key));
    return static_cast<std::int64_t>(scopeKeys_.size() - 1);
}

bool PlanBuilder::specialDirectory(const std::filesystem::path& url) const {
    std::string key = comparedKey(url);
    return key == bubblesKey_ || key == inboxKey_;
}

std::optional<PlanBuilder::Located> PlanBuilder::location(const std::filesystem::path& url,
                                                          bool directory) const {
    if (auto relative = PathAlias::relative(url, bubblesFolder_); relative && !relative->isRoot()) {
        const auto& components = relative->components();
        auto uuid = base::Uuid::parse(components.front());
        if (uuid && components.front() == uuid->lowercaseString()) {
            std::vector<std::string> rest(components.begin() + 1, components.end());
            return Located{StoredPath::Bubble{*uuid}, storage::RelativePath(std::move(rest))};
        }
    }
    if (auto relative = PathAlias::relative(url, storageFolder_)) {
        return Located{StoredPath::LibraryStorage{}, std::move(*relative)};
    }
    if (auto relative = PathAlias::relative(url, context_.root.url())) {
        return Located{StoredPath::Library{}, std::move(*relative)};
    }
    for (std::size_t i = 0; i < plan_.scopes.size(); ++i) {
        auto index = static_cast<std::int64_t>(i);
        bool onlyFolder = directoryOnly_.contains(index);
        if (onlyFolder && !directory) continue;
        auto relative = PathAlias::relative(url, plan_.scopes[i]);
        if (!relative) continue;
        if (onlyFolder && !relative->isRoot()) continue;
        return Located{StoredPath::Scope{index}, std::move(*relative)};
    }
    return std::nullopt;
}

StoredPath PlanBuilder::store(const std::filesystem::path& url, bool directory) {
    if (directory && specialDirectory(url) && !location(url, true)) {
        directoryOnly_.insert(declare(url));
    }
    checkedPath(url);
    auto found = location(url, directory);
    if (!found) throw JournalError::unsafePath(url);
    if (auto* bubble = std::get_if<StoredPath::Bubble>(&found->base)) addSubject(bubble->uuid);
    return StoredPath(std::move(found->base), std::move(found->relative));
}

void PlanBuilder::checkFrame(const std::filesystem::path& url, bool directory) const {
    if (!context_.outdated) return;
    auto found = location(url, directory);
    if (found) {
        if (std::holds_alternative<StoredPath::Scope>(found->base) ||
            std::holds_alternative<StoredPath::Library>(found->base)) {
            throw LibrarySessionError::libraryChanged();
        }
        return;
    }
    if (directory && specialDirectory(url)) throw LibrarySessionError::libraryChanged();
}

void PlanBuilder::checkOutdatedVisible(const std::filesystem::path& url) const {
    checkFrame(url, false);
}

std::filesystem::path PlanBuilder::resolve(const StoredPath& path) const {
    std::filesystem::path folder;
    if (auto* bubble = std::get_if<StoredPath::Bubble>(&path.base)) {
        folder = StoreLocations::directory(context_.layout, bubble->uuid);
    } else if (auto* scope = std::get_if<StoredPath::Scope>(&path.base)) {
        folder =
            plan_.scopeFolder(scope->index, std::filesystem::path("/") / path.relative.string());
    } else if (std::holds_alternative<StoredPath::Library>(path.base)) {
        folder = context_.root.url();
    } else {
        folder = storageFolder_;
    }
    return path.relative.resolved(folder);
}

void PlanBuilder::requireIdentity(const std::filesystem::path& url,
                                  std::optional<base::Uuid> uuid) {
    checkFrame(url, false);
    StoredPath stored = store(url, false);
    StepIdentity identity = PlanFiles::diskIdentity(url);
    plan_.preconditions.push_back(
        PlanPrecondition{uuid, std::move(stored), std::move(identity), std::nullopt});
}

void PlanBuilder::requireContent(const std::filesystem::path& url) {
    checkFrame(url, false);
    StoredPath stored = store(url, false);
    std::optional<std::string> digest;
    if (auto info = diskInfo(url)) {
        if (!info->isRegular()) throw JournalError::conflict(url);
        digest = PlanFiles::digest(url);
    }
    plan_.preconditions.push_back(
        PlanPrecondition{std::nullopt, std::move(stored), std::nullopt, std::move(digest)});
}

}  // namespace velto::core
