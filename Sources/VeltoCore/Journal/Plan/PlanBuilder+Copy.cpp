#include <map>
#include <string>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

namespace {

std::filesystem::path parentOf(const std::filesystem::path& url) {
    return std::filesystem::path(PathAlias::standardized(url)).parent_path();
}

}  // namespace

void PlanBuilder::transfer(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool forceCopy) {
    DiskScope scope(*this);
    checkOutdatedVisible(source);
    checkOutdatedVisible(destination);
    StoredPath from = store(source, false);
    StoredPath to = store(destination, false);

    Projection origin = project(source, true);
    std::optional<storage::FileStatus> info;
    if (origin.kind == Projection::Kind::disk) info = diskInfo(origin.url);
    if (!info) throw JournalError::conflict(source);

    if (!forceCopy) {
        bool sameVolume = PlanFiles::converting(destination, [&] {
            storage::FileSystem& system = *storage::FileSystem::real();
            return storage::FileIdentity::deviceContaining(system, origin.url) ==
                   storage::FileIdentity::deviceContaining(system, destination);
        });
        if (sameVolume) {
            planMove(source, destination);
            return;
        }
    }

    if (PlanPath::inside(comparedKey(destination), comparedKey(source))) {
        throw JournalError::unsafePath(destination);
    }
    if (contains(destination)) throw EditorError::nameConflict(destination);

    auto staging = parentOf(destination) / (".velto-copy-" + plan_.id.uuidString() + "-" +
                                            std::to_string(plan_.steps.size()));
    allow(staging);
    StoredPath staged = store(staging, false);
    if (contains(staging)) throw JournalError::conflict(staging);
    requireWritable(parentOf(source), source);
    requireWritable(parentOf(destination), destination);

    if (info->isDirectory()) {
        TreeManifest manifest = TreeManifest::read(origin.url);
        auto markerUrl = destination / TreeManifest::completeMarkerName;
        StoredPath marker = store(markerUrl, false);
        std::string markerDigest = storage::ContentHash::sha256(manifest.markerData());

        PlanStep copyStep;
        copyStep.kind = PlanStep::Kind::copyTree;
        copyStep.path = from;
        copyStep.to = staged;
        copyStep.manifest = manifest;
        copyStep.completeMarker = true;
        appendStep(std::move(copyStep));

        planMove(staging, destination);

        PlanStep removeStep;
        removeStep.kind = PlanStep::Kind::removeTree;
        removeStep.path = std::move(from);
        removeStep.to = std::move(to);
        removeStep.manifest = std::move(manifest);
        appendStep(std::move(removeStep));

        PlanStep unmark;
        unmark.kind = PlanStep::Kind::write;
        unmark.path = std::move(marker);
        unmark.previous = StepContent::digest(std::move(markerDigest));
        appendStep(std::move(unmark));
    } else if (info->isRegular()) {
        planCopy(source, staging);
        auto digest = fingerprint(staging);
        if (!digest) throw JournalError::conflict(staging);
        PlanStep moveStep;
        moveStep.kind = PlanStep::Kind::move;
        moveStep.path = std::move(staged);
        moveStep.to = std::move(to);
        moveStep.identity = StepIdentity{};
        moveStep.identity->sha256 = std::move(*digest);
        appendStep(std::move(moveStep));
        planWrite(source, std::nullopt, std::nullopt);
    } else {
        throw JournalError::unsafePath(source);
    }
}

void PlanBuilder::copy(const std::filesystem::path& source,
                       const std::filesystem::path& destination) {
    DiskScope scope(*this);
    checkOutdatedVisible(source);
    checkOutdatedVisible(destination);
    planCopy(source, destination);
}

void PlanBuilder::planCopy(const std::filesystem::path& source,
                           const std::filesystem::path& destination) {
    checkedPath(source);
    if (!location(source, false)) throw JournalError::unsafePath(source);
    checkedPath(destination);
    if (!location(destination, false)) throw JournalError::unsafePath(destination);
    if (PlanPath::inside(comparedKey(destination), comparedKey(source))) {
        throw JournalError::unsafePath(destination);
    }

    Projection projection = project(source, false);
    switch (projection.kind) {
        case Projection::Kind::disk: {
            const auto& url = projection.url;
            auto info = diskInfo(url);
            if (!info) throw JournalError::conflict(source);
            if (info->isDirectory()) {
                copyDirectory(source, destination);
            } else if (info->isRegular()) {
                checkedPath(url);
                auto found = location(url, false);
                if (!found) throw JournalError::unsafePath(url);
                StepContent content =
                    StepContent::make(url, StoredPath(found->base, found->relative));
                copyBody(content, destination, static_cast<std::uint16_t>(info->mode));
            } else {
                throw JournalError::unsafePath(source);
            }
            return;
        }
        case Projection::Kind::content:
            if (!projection.content) throw JournalError::conflict(source);
            copyBody(*projection.content, destination, projectedMode(source));
            return;
        case Projection::Kind::directory:
            copyDirectory(source, destination);
            return;
        case Projection::Kind::absent:
            throw JournalError::conflict(source);
    }
}

std::optional<std::uint16_t> PlanBuilder::projectedMode(const std::filesystem::path& url) const {
    Query query = makeQuery(url);
    std::size_t limit = plan_.steps.size();
    while (auto index = previousConcerning(query.key, limit)) {
        limit = *index;
        const PlanStep& step = plan_.steps[*index];
        const StepPlace& place = places_[*index];
        if (!place.resolved) continue;
        if (PlanStep::isWriteLike(step.kind)) {
            if (step.permissions && query.key == place.pathKey) return step.permissions;
        } else if ((step.kind == PlanStep::Kind::move || step.kind == PlanStep::Kind::copyTree) &&
                   place.toKey && PlanPath::inside(query.key, *place.toKey)) {
            query = traced(query, place);
        }
    }
    auto info = diskInfo(query.url);
    if (!info) return std::nullopt;
    return static_cast<std::uint16_t>(info->mode);
}

void PlanBuilder::copyBody(const StepContent& content, const std::filesystem::path& destination,
                           std::optional<std::uint16_t> sourceMode) {
    checkedPath(destination);
    std::optional<std::uint16_t> permissions;
    if (sourceMode) permissions = static_cast<std::uint16_t>(*sourceMode & 0777);
    auto found = location(destination, false);
    if (!found) throw JournalError::unsafePath(destination);
    StoredPath stored(found->base, found->relative);
    requireWritable(destination, destination);

    auto current = fingerprint(destination);
    if (current == content.sha256 && samePermissions(permissions, destination, 0777)) return;

    auto parent = parentOf(destination);
    if (!contains(parent)) planDirectory(parent);

    PlanStep step;
    step.kind = writeStepKind(destination, stored);
    step.path = std::move(stored);
    step.content = content;
    step.permissions = permissions;
    if (current) step.previous = StepContent::digest(*current);
    appendStep(std::move(step));
}

void PlanBuilder::copyDirectory(const std::filesystem::path& source,
                                const std::filesystem::path& destination) {
    // Composed name -> the name as spelled on disk or in the plan.
    std::map<std::string, std::string> names;
    auto addName = [&](std::string name) {
        std::string key =
            base::isAscii(name) || !base::isValidUtf8(name) ? name : base::normalizeNFC(name);
        names.emplace(std::move(key), std::move(name));
    };
    Projection origin = project(source, true);
    if (origin.kind == Projection::Kind::disk) {
        auto info = diskInfo(origin.url);
        if (info && info->isDirectory()) {
            for (const auto& child : PlanFiles::children(origin.url)) {
                addName(child.filename().native());
            }
        }
    }

    Query folder = makeQuery(source);
    std::size_t limit = plan_.steps.size();
    for (;;) {
        auto inFolder = previousInFolder(folder.key, limit);
        auto concerning = previousConcerning(folder.key, limit);
        std::optional<std::size_t> index = inFolder;
        if (concerning && (!index || *concerning > *index)) index = concerning;
        if (!index) break;
        limit = *index;
        const PlanStep& step = plan_.steps[*index];
        const StepPlace& place = places_[*index];
        if (!place.resolved) continue;
        if (PlanPath::parentKey(place.pathKey) == std::string_view(folder.key)) {
            addName(place.pathUrl.filename().native());
        }
        if (place.toKey && PlanPath::parentKey(*place.toKey) == std::string_view(folder.key)) {
            addName(place.toUrl.filename().native());
        }
        if ((step.kind == PlanStep::Kind::move || step.kind == PlanStep::Kind::copyTree) &&
            place.toKey && PlanPath::inside(folder.key, *place.toKey)) {
            folder = traced(folder, place);
        }
    }

    planDirectory(destination);
    for (const auto& [key, name] : names) {
        auto child = source / name;
        Projection projection = project(child, false);
        if (projection.kind == Projection::Kind::absent) continue;
        if (projection.kind == Projection::Kind::content && !projection.content) continue;
        // Only "nothing there" skips an item: one that cannot be examined (a folder that
        // may be listed but not searched) fails the copy instead of leaving it out.
        if (projection.kind == Projection::Kind::disk && !diskInfo(projection.url)) continue;
        planCopy(child, destination / name);
    }
}

}  // namespace velto::core
