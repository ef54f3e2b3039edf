#include <string>

#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Editor/EditorRunScript.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

namespace {

std::filesystem::path parentOf(const std::filesystem::path& url) {
    std::string text = PathAlias::standardized(url);
    auto slash = text.rfind('/');
    text.resize(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
    return std::filesystem::path(std::move(text));
}

std::string nameOf(const std::filesystem::path& url) {
    std::string text = PathAlias::standardized(url);
    if (text == "/") return std::string();
    return text.substr(text.rfind('/') + 1);
}

std::vector<std::uint8_t> utf8(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

void PlanBuilder::directory(const std::filesystem::path& url) {
    checkFrame(url, true);
    planDirectory(url);
}

void PlanBuilder::write(const std::filesystem::path& url,
                        std::optional<std::vector<std::uint8_t>> data,
                        std::optional<std::uint16_t> permissions) {
    checkFrame(url, false);
    planWrite(url, std::move(data), permissions);
}

void PlanBuilder::writes(
    const std::vector<std::pair<std::filesystem::path, std::vector<std::uint8_t>>>& files) {
    for (const auto& [url, bytes] : files)
        checkFrame(url, false);
    for (const auto& [url, bytes] : files)
        planWrite(url, bytes, std::nullopt);
}

void PlanBuilder::move(const std::filesystem::path& source, const std::filesystem::path& target) {
    checkFrame(source, false);
    checkFrame(target, false);
    planMove(source, target);
}

void PlanBuilder::removeEmptyDirectory(const std::filesystem::path& url,
                                       std::optional<StepIdentity> identity) {
    checkFrame(url, true);
    PlanStep step;
    step.kind = PlanStep::Kind::rmdir;
    step.path = store(url, true);
    step.identity = std::move(identity);
    appendStep(std::move(step));
}

void PlanBuilder::planDirectory(const std::filesystem::path& url) {
    checkedPath(url);
    if (comparedKey(url) == packageKey_) return;
    if (!specialDirectory(url) && !location(url, false)) throw JournalError::unsafePath(url);
    if (contains(url)) return;
    PlanStep step;
    step.kind = PlanStep::Kind::mkdir;
    step.path = store(url, true);
    auto parent = parentOf(url);
    if (!contains(parent)) planDirectory(parent);
    appendStep(std::move(step));
}

void PlanBuilder::planWrite(const std::filesystem::path& url,
                            std::optional<std::vector<std::uint8_t>> data,
                            std::optional<std::uint16_t> permissions) {
    checkedPath(url);
    auto found = location(url, false);
    if (!found) throw JournalError::unsafePath(url);
    StoredPath stored = found->stored();
    requireWritable(url, url);

    auto old = fingerprint(url);
    std::optional<StepContent> content;
    bool needed;
    if (data) {
        content = StepContent::inlineBytes(std::move(*data));
        needed = !old || *old != content->sha256 || !samePermissions(permissions, url, 07777);
    } else {
        needed = old.has_value() || !samePermissions(permissions, url, 07777);
    }
    if (!needed) return;

    if (content) {
        auto parent = parentOf(url);
        if (!contains(parent)) planDirectory(parent);
    }
    PlanStep step;
    step.kind = writeStepKind(url, stored);
    step.path = std::move(stored);
    step.content = std::move(content);
    if (old) step.previous = StepContent::digest(*old);
    step.permissions = permissions;
    appendStep(std::move(step));
}

PlanStep::Kind PlanBuilder::writeStepKind(const std::filesystem::path& url,
                                          const StoredPath& stored) {
    PlanStep::Kind kind =
        nameOf(url) == BubbleMarker::fileName ? PlanStep::Kind::marker : PlanStep::Kind::write;
    if (const auto* bubble = std::get_if<StoredPath::Bubble>(&stored.base)) {
        addSubject(bubble->uuid);
        const auto& components = stored.relative.components();
        if (components.size() == 1 && components.front() == "origin.json") {
            kind = PlanStep::Kind::origin;
        }
    }
    return kind;
}

bool PlanBuilder::samePermissions(std::optional<std::uint16_t> permissions,
                                  const std::filesystem::path& url, std::uint16_t mask) const {
    if (!permissions) return true;
    Projection projection = project(url, true);
    if (projection.kind != Projection::Kind::disk) return false;
    auto info = diskInfo(projection.url);
    if (!info) return false;
    return (info->mode & mask) == *permissions;
}

void PlanBuilder::planMove(const std::filesystem::path& source,
                           const std::filesystem::path& target) {
    StoredPath from = store(source, false);
    StoredPath to = store(target, false);
    // Moving an item into itself would detach the tree from the library. A target that is
    // the source spelled in another normalisation is a rename of the item itself, decided
    // below like any occupied target.
    const std::string sourceKey = comparedKey(source), targetKey = comparedKey(target);
    const bool respelled =
        sourceKey == targetKey && PathAlias::canonical(source) != PathAlias::canonical(target);
    if (!respelled && PlanPath::inside(targetKey, sourceKey)) {
        throw JournalError::unsafePath(target);
    }
    if (contains(target)) {
        Projection left = project(source, true);
        Projection right = project(target, true);
        bool same = left.kind == Projection::Kind::disk && right.kind == Projection::Kind::disk &&
                    files_.sameItem(left.url, right.url);
        if (same) {
            // Two names listed side by side are two entries (hard links), never one item
            // spelled twice: renaming one onto the other would do nothing.
            int listed = 0;
            auto leftName = files_.onDisk(left.url).filename().native();
            auto rightName = files_.onDisk(right.url).filename().native();
            for (const auto& child : files_.children(left.url.parent_path())) {
                const std::string name = child.filename().native();
                if (name == leftName || name == rightName) ++listed;
            }
            same = listed <= 1;
        }
        if (!same) throw EditorError::nameConflict(target);
    }
    requireWritable(parentOf(source), source);
    requireWritable(parentOf(target), target);

    std::optional<StepIdentity> identity;
    Projection origin = project(source, true);
    if (origin.kind == Projection::Kind::disk && origin.copied) {
        for (auto step = plan_.steps.rbegin(); step != plan_.steps.rend(); ++step) {
            if (step->kind == PlanStep::Kind::copyTree && step->to && *step->to == from) {
                if (step->manifest) {
                    identity = StepIdentity{};
                    identity->tree = *step->manifest;
                }
                break;
            }
        }
    }
    if (!identity) identity = projectedIdentity(source);

    PlanStep step;
    step.kind = PlanStep::Kind::move;
    step.path = std::move(from);
    step.to = std::move(to);
    step.identity = std::move(identity);
    appendStep(std::move(step));
}

void PlanBuilder::trash(const std::filesystem::path& url) {
    checkFrame(url, false);
    StepIdentity identity = projectedIdentity(url);
    checkedPath(url);
    auto found = location(url, false);
    if (!found) throw JournalError::unsafePath(url);
    std::filesystem::path staging;
    if (std::holds_alternative<StoredPath::Library>(found->base) ||
        std::holds_alternative<StoredPath::Scope>(found->base)) {
        staging = context_.root.url() / ".velto" / "trash-staging";
    } else {
        staging = storageFolder_ / "trash-staging";
    }
    auto staged =
        staging / plan_.id.uuidString() / std::to_string(plan_.steps.size()) / nameOf(url);
    planDirectory(staged.parent_path());
    planMove(url, staged);
    PlanStep step;
    step.kind = PlanStep::Kind::trash;
    step.path = store(staged, false);
    step.identity = std::move(identity);
    appendStep(std::move(step));
}

void PlanBuilder::bubble(const base::Uuid& uuid, const std::filesystem::path& folder,
                         const BubbleMeta& meta, std::string_view skill,
                         std::optional<std::string_view> script) {
    checkFrame(folder, false);
    addSubject(uuid);
    planDirectory(folder);
    planWrite(folder / BubbleMarker::fileName, utf8(BubbleMarker::text(uuid)));
    const StoreLayout& layout = context_.layout;
    planWrite(layout.skill(uuid), utf8(skill));
    planWrite(layout.meta(uuid), EditorFiles::json(meta));
    BubbleOrigin origin;
    origin.folderURL = folder;
    origin.name = nameOf(folder);
    origin.lastSeen = plan_.createdAt;
    origin.isOBJContainer = false;
    planWrite(layout.origin(uuid), EditorFiles::json(origin));
    if (auto bytes = EditorRunScript::data(script)) {
        planWrite(layout.runScript(uuid), std::move(*bytes), 0755);
    }
}

}  // namespace velto::core
