#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"

#include <algorithm>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

PlanTime PlanBuilder::currentTime() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

std::string PlanBuilder::comparedKey(const std::filesystem::path& url) {
    return keyOf(PathAlias::canonical(url));
}

std::string PlanBuilder::keyOf(std::string canonical) {
    std::string spare;
    std::string_view key = keyOf(canonical, spare);
    return key.data() == canonical.data() ? std::move(canonical) : std::move(spare);
}

std::string_view PlanBuilder::keyOf(const std::string& canonical, std::string& spare) {
    if (base::isAscii(canonical) || !base::isValidUtf8(canonical)) return canonical;
    spare = base::normalizeNFC(canonical);
    return spare;
}

PlanBuilder::PlanBuilder(ChangeKind kind, std::string title, PlanContext context,
                         std::shared_ptr<storage::FileSystem> fileSystem,
                         const std::vector<base::Uuid>& subjects, ChangeInitiator initiator,
                         base::Uuid id, PlanTime now)
    : files_(std::move(fileSystem)),
      context_(std::move(context)),
      plan_(id, kind, std::move(title), initiator, now, subjects) {
    bubblesFolder_ = PathAlias::standardized(context_.layout.bubbles());
    packageFolder_ = context_.layout.package();
    inboxFolder_ = context_.layout.inboxRoot();
    storageFolder_ = context_.layout.libraryStorage(context_.root);
    bubblesKey_ = comparedKey(bubblesFolder_);
    packageKey_ = comparedKey(packageFolder_);
    inboxKey_ = comparedKey(inboxFolder_);
    bubblesRoot_ = storage::PathRoot(bubblesFolder_);
    storageRoot_ = storage::PathRoot(storageFolder_);
    libraryRoot_ = storage::PathRoot(context_.root.url());
}

void PlanBuilder::checkedPath(const std::filesystem::path& url) const {
    if (memo_.memo) return memo_.memo->checked(url);
    files_.checked(url);
}

std::optional<storage::FileStatus> PlanBuilder::diskInfo(const std::filesystem::path& url) const {
    if (memo_.memo) return memo_.memo->info(url);
    return files_.info(url);
}

StepContent PlanBuilder::diskContent(const std::filesystem::path& url, const Located& found,
                                     std::optional<PlanFiles::OpenedFile> opened) const {
    auto read = [&](int fd, std::int64_t size) {
        return StepContent::make(files_, fd, size, url, [&] { return found.stored(); });
    };
    if (opened) return read(opened->fd.get(), opened->status.size);
    if (!memo_.memo) return files_.withRegularFile(url, read);
    return memo_.memo->withRegularFile(url, read);
}

bool PlanBuilder::diskExists(const std::filesystem::path& url) const {
    if (memo_.memo) return memo_.memo->exists(url);
    return files_.exists(url);
}

void PlanBuilder::requireWritable(const std::filesystem::path& url,
                                  const std::filesystem::path& at) const {
    if (memo_.memo) return memo_.memo->requireWritable(url, at);
    files_.requireWritable(url, at);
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

void PlanBuilder::reserveSteps(std::size_t more) {
    std::size_t wanted = plan_.steps.size() + more;
    if (wanted <= plan_.steps.capacity()) return;
    wanted = std::max(wanted, 2 * plan_.steps.capacity());
    plan_.steps.reserve(wanted);
    places_.reserve(wanted);
}

void PlanBuilder::appendStep(PlanStep step) {
    const std::size_t index = plan_.steps.size();
    StepPlace place;
    try {
        place.pathUrl = resolvedText(step.path);
        place.pathKey = keyOf(place.pathUrl);
        if (step.to) {
            place.toUrl = resolvedText(*step.to);
            place.toKey = keyOf(place.toUrl);
        }
        place.resolved = true;
    } catch (const JournalError&) {
        // A scope the plan does not declare: the step names no place, so no path is
        // projected through it.
        place = StepPlace{};
    }
    if (place.resolved) {
        auto add = [index](std::vector<std::size_t>& list) {
            if (list.empty() || list.back() != index) list.push_back(index);
        };
        const bool removesPath =
            step.kind == PlanStep::Kind::move || step.kind == PlanStep::Kind::rmdir ||
            step.kind == PlanStep::Kind::trash || step.kind == PlanStep::Kind::removeTree;
        const bool bringsTarget =
            step.kind == PlanStep::Kind::move || step.kind == PlanStep::Kind::copyTree;
        {
            Concern& concern = concerns_[place.pathKey];
            add(concern.exact);
            if (removesPath) add(concern.below);
        }
        if (auto parent = PlanPath::parentKey(place.pathKey)) add(concerns_[*parent].inFolder);
        if (place.toKey) {
            {
                Concern& concern = concerns_[*place.toKey];
                add(concern.exact);
                if (bringsTarget) add(concern.below);
            }
            if (auto parent = PlanPath::parentKey(*place.toKey)) {
                add(concerns_[*parent].inFolder);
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
    plan_.scopes.emplace_back(PathAlias::canonical(folder));
    scopeRoots_.emplace_back(plan_.scopes.back());
    scopeKeys_.push_back(std::move(key));
    return static_cast<std::int64_t>(scopeKeys_.size() - 1);
}

bool PlanBuilder::specialDirectory(const std::filesystem::path& url) const {
    std::string key = comparedKey(url);
    return key == bubblesKey_ || key == inboxKey_;
}

storage::RelativePath PlanBuilder::Located::relative() const {
    // Checked when located: every component is valid.
    return *storage::PathRoot::relativeOf(std::string_view(text).substr(tail));
}

namespace {

// Whether the canonical text below a base makes a valid relative path.
bool validTail(std::string_view tail) {
    return tail.find('\0') == std::string_view::npos && base::isValidUtf8(tail);
}

}  // namespace

std::optional<PlanBuilder::Located> PlanBuilder::location(const std::filesystem::path& url,
                                                          bool directory) const {
    // Only absolute paths stand for places on disk.
    if (url.native().empty() || url.native().front() != '/') return std::nullopt;
    std::string text = PathAlias::canonical(url);
    const std::string_view view = text;
    auto at = [&](StoredPath::Base base, std::size_t tail) {
        return Located{std::move(base), std::move(text), tail};
    };
    if (auto offset = bubblesRoot_.below(view); offset && *offset < view.size()) {
        std::size_t end = view.find('/', *offset + 1);
        if (end == std::string_view::npos) end = view.size();
        std::string_view name = view.substr(*offset + 1, end - *offset - 1);
        auto uuid = base::Uuid::parse(name);
        if (uuid && name == uuid->lowercaseString() && validTail(view.substr(end))) {
            return at(StoredPath::Bubble{*uuid}, end);
        }
    }
    if (auto offset = storageRoot_.below(view); offset && validTail(view.substr(*offset))) {
        return at(StoredPath::LibraryStorage{}, *offset);
    }
    if (auto offset = libraryRoot_.below(view); offset && validTail(view.substr(*offset))) {
        return at(StoredPath::Library{}, *offset);
    }
    for (std::size_t i = 0; i < scopeRoots_.size(); ++i) {
        auto index = static_cast<std::int64_t>(i);
        bool onlyFolder = directoryOnly_.contains(index);
        if (onlyFolder && !directory) continue;
        auto offset = scopeRoots_[i].below(view);
        if (!offset) continue;
        if (onlyFolder && *offset != view.size()) continue;
        if (validTail(view.substr(*offset))) return at(StoredPath::Scope{index}, *offset);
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
    return found->stored();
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
        folder = context_.layout.directory(bubble->uuid);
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

std::string PlanBuilder::resolvedText(const StoredPath& path) const {
    std::string text;
    if (auto* bubble = std::get_if<StoredPath::Bubble>(&path.base)) {
        text = bubblesRoot_.text();
        if (text != "/") text.push_back('/');
        text += bubble->uuid.lowercaseString();
    } else if (auto* scope = std::get_if<StoredPath::Scope>(&path.base)) {
        if (scope->index < 0 || static_cast<std::uint64_t>(scope->index) >= scopeRoots_.size()) {
            throw JournalError::unsafePath(std::filesystem::path("/") / path.relative.string());
        }
        text = scopeRoots_[static_cast<std::size_t>(scope->index)].text();
    } else if (std::holds_alternative<StoredPath::Library>(path.base)) {
        text = libraryRoot_.text();
    } else {
        text = storageRoot_.text();
    }
    for (const auto& component : path.relative.components()) {
        if (text != "/") text.push_back('/');
        text += component;
    }
    if (!storage::PathAliasTable::platform().entries.empty()) return PathAlias::fold(text);
    return text;
}

void PlanBuilder::requireIdentity(const std::filesystem::path& url,
                                  std::optional<base::Uuid> uuid) {
    checkFrame(url, false);
    StoredPath stored = store(url, false);
    StepIdentity identity = files_.diskIdentity(url);
    plan_.preconditions.push_back(
        PlanPrecondition{uuid, std::move(stored), std::move(identity), std::nullopt});
}

void PlanBuilder::requireContent(const std::filesystem::path& url) {
    checkFrame(url, false);
    StoredPath stored = store(url, false);
    std::optional<std::string> digest;
    if (auto info = diskInfo(url)) {
        if (!info->isRegular()) throw JournalError::conflict(url);
        digest = files_.digest(url);
    }
    plan_.preconditions.push_back(
        PlanPrecondition{std::nullopt, std::move(stored), std::nullopt, std::move(digest)});
}

}  // namespace velto::core
