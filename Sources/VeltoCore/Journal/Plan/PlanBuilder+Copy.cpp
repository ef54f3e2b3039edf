#include <map>
#include <string>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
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

// `folder / name` for a name of one component, made without copying the folder's parts.
std::filesystem::path childOf(const std::filesystem::path& folder, const std::string& name) {
    std::string text;
    text.reserve(folder.native().size() + 1 + name.size());
    text = folder.native();
    if (folder.has_filename()) text.push_back('/');
    text += name;
    return std::filesystem::path(std::move(text));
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
        bool sameVolume = files_.deviceContaining(origin.url, destination) ==
                          files_.deviceContaining(destination, destination);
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
        TreeManifest manifest = TreeManifest::read(files_, origin.url);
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
    Projection projection = project(source, false);
    planCopy(source, destination, std::move(projection), std::nullopt);
}

void PlanBuilder::planCopy(const std::filesystem::path& source,
                           const std::filesystem::path& destination, Projection projection,
                           std::optional<storage::FileStatus> info,
                           std::optional<PlanFiles::OpenedFile> opened, bool folderPlanned) {
    checkedPath(source);
    auto from = location(source, false);
    if (!from) throw JournalError::unsafePath(source);
    checkedPath(destination);
    auto to = location(destination, false);
    if (!to) throw JournalError::unsafePath(destination);
    std::string toSpare, fromSpare;
    if (PlanPath::inside(keyOf(to->text, toSpare), keyOf(from->text, fromSpare))) {
        throw JournalError::unsafePath(destination);
    }

    switch (projection.kind) {
        case Projection::Kind::disk: {
            const auto& url = projection.url;
            if (!info) info = diskInfo(url);
            if (!info) throw JournalError::conflict(source);
            if (info->isDirectory()) {
                copyDirectory(source, destination);
            } else if (info->isRegular()) {
                // The source's own location was checked above; one found through the plan's
                // moves is checked here.
                std::optional<Located> found;
                if (url.native() != source.native()) {
                    checkedPath(url);
                    found = location(url, false);
                    if (!found) throw JournalError::unsafePath(url);
                }
                copyBody(diskContent(url, found ? *found : *from, std::move(opened)), destination,
                         *to, static_cast<std::uint16_t>(info->mode), folderPlanned);
            } else {
                throw JournalError::unsafePath(source);
            }
            return;
        }
        case Projection::Kind::content:
            if (!projection.content) throw JournalError::conflict(source);
            copyBody(std::move(*projection.content), destination, *to, projectedMode(source),
                     folderPlanned);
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

void PlanBuilder::copyBody(StepContent content, const std::filesystem::path& destination,
                           const Located& found, std::optional<std::uint16_t> sourceMode,
                           bool folderPlanned) {
    std::optional<std::uint16_t> permissions;
    if (sourceMode) permissions = static_cast<std::uint16_t>(*sourceMode & 0777);
    StoredPath stored = found.stored();
    requireWritable(destination, destination);

    auto current = fingerprint(destination);
    if (current == content.sha256 && samePermissions(permissions, destination, 0777)) return;

    if (!folderPlanned) {
        auto parent = parentOf(destination);
        if (!contains(parent)) planDirectory(parent);
    }

    PlanStep step;
    step.kind = writeStepKind(destination, stored);
    step.path = std::move(stored);
    step.content = std::move(content);
    step.permissions = permissions;
    if (current) step.previous = StepContent::digest(*current);
    appendStep(std::move(step));
}

void PlanBuilder::copyDirectory(const std::filesystem::path& source,
                                const std::filesystem::path& destination) {
    // Composed name -> the name as spelled on disk or in the plan, with the type the
    // folder's listing gave it.
    std::map<std::string, JournalItem::Child> names;
    auto addName = [&](std::string name, unsigned char type) {
        std::string key =
            base::isAscii(name) || !base::isValidUtf8(name) ? name : base::normalizeNFC(name);
        names.emplace(std::move(key), JournalItem::Child{std::move(name), type});
    };
    Projection origin = project(source, true);
    if (origin.kind == Projection::Kind::disk) {
        auto info = diskInfo(origin.url);
        if (info && info->isDirectory()) {
            for (auto& child : files_.childEntries(origin.url))
                addName(std::move(child.name), child.type);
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
            addName(std::string(place.pathUrl.substr(place.pathUrl.rfind('/') + 1)), DT_UNKNOWN);
        }
        if (place.toKey && PlanPath::parentKey(*place.toKey) == std::string_view(folder.key)) {
            addName(std::string(place.toUrl.substr(place.toUrl.rfind('/') + 1)), DT_UNKNOWN);
        }
        if ((step.kind == PlanStep::Kind::move || step.kind == PlanStep::Kind::copyTree) &&
            place.toKey && PlanPath::inside(folder.key, *place.toKey)) {
            folder = traced(folder, place);
        }
    }

    planDirectory(destination);
    reserveSteps(names.size());
    for (const auto& [key, entry] : names) {
        const std::string& name = entry.name;
        auto child = childOf(source, name);
        Projection projection = project(child, false);
        if (projection.kind == Projection::Kind::absent) continue;
        if (projection.kind == Projection::Kind::content && !projection.content) continue;
        std::optional<storage::FileStatus> info;
        std::optional<PlanFiles::OpenedFile> opened;
        if (projection.kind == Projection::Kind::disk) {
            // A file listed as regular is opened straight away and examined through its
            // descriptor, which the copy reads next. The type listed is only a hint: what
            // does not open as a regular file, and every other entry, is looked at by name.
            if (entry.type == DT_REG && memo_.memo) {
                opened = memo_.memo->openPlainFile(projection.url);
            }
            if (opened) {
                info = opened->status;
            } else {
                // Only "nothing there" skips an item: one that cannot be examined (a folder
                // that may be listed but not searched) fails the copy instead of leaving it
                // out.
                info = diskInfo(projection.url);
                if (!info) continue;
            }
        }
        // Items planned inside `destination` never remove it: it stays planned.
        planCopy(child, childOf(destination, name), std::move(projection), std::move(info),
                 std::move(opened), true);
    }
}

}  // namespace velto::core
