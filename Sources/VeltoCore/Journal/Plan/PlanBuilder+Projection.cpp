#include <algorithm>
#include <cerrno>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

PlanBuilder::Query PlanBuilder::makeQuery(const std::filesystem::path& url) const {
    std::string text = PathAlias::canonical(url);
    std::string key = keyOf(text);
    return Query{std::move(key), std::move(text)};
}

namespace {

// The newest index before `limit` in an ascending list.
void newestBefore(const std::vector<std::size_t>& list, std::size_t limit,
                  std::optional<std::size_t>& best) {
    auto pos = std::lower_bound(list.begin(), list.end(), limit);
    if (pos != list.begin() && (!best || *(pos - 1) > *best)) best = *(pos - 1);
}

// Where the part of the canonical path `text` after its first `count` components starts.
std::size_t afterComponents(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        at = text.find('/', at + 1);
        if (at == std::string_view::npos) return text.size();
    }
    return text == "/" ? text.size() : at;
}

std::size_t componentCount(std::string_view canonical) {
    if (canonical == "/") return 0;
    return static_cast<std::size_t>(std::count(canonical.begin(), canonical.end(), '/'));
}

}  // namespace

std::optional<std::size_t> PlanBuilder::previousConcerning(std::string_view key,
                                                           std::size_t limit) const {
    std::optional<std::size_t> best;
    const std::size_t end = key.size();
    concerns_.walk(key, [&](std::size_t length, const Concern& concern) {
        newestBefore(length == end ? concern.exact : concern.below, limit, best);
        return true;
    });
    return best;
}

std::optional<std::size_t> PlanBuilder::previousInFolder(std::string_view key,
                                                         std::size_t limit) const {
    const Concern* concern = concerns_.find(key);
    if (!concern) return std::nullopt;
    std::optional<std::size_t> best;
    newestBefore(concern->inFolder, limit, best);
    return best;
}

PlanBuilder::Query PlanBuilder::traced(const Query& query, const StepPlace& place) const {
    Query result;
    result.key = PlanPath::rebased(query.key, *place.toKey, place.pathKey);
    // The caller's spelling of the part below the target, carried over component by
    // component (the target's spelling may differ from the query's).
    std::string_view rest =
        std::string_view(query.url).substr(afterComponents(query.url, componentCount(place.toUrl)));
    result.url.reserve(place.pathUrl.size() + rest.size());
    result.url = place.pathUrl == "/" && !rest.empty() ? std::string() : place.pathUrl;
    result.url.append(rest);
    return result;
}

PlanBuilder::Projection PlanBuilder::project(const std::filesystem::path& url,
                                             bool ignoringWrites) const {
    Query query = makeQuery(url);
    bool copied = false;
    std::size_t limit = plan_.steps.size();
    while (auto index = previousConcerning(query.key, limit)) {
        limit = *index;
        const PlanStep& step = plan_.steps[*index];
        const StepPlace& place = places_[*index];
        if (!place.resolved) continue;
        switch (step.kind) {
            case PlanStep::Kind::write:
            case PlanStep::Kind::marker:
            case PlanStep::Kind::origin:
                if (!ignoringWrites && query.key == place.pathKey) {
                    return Projection::planned(step.content.optional());
                }
                break;
            case PlanStep::Kind::rmdir:
            case PlanStep::Kind::trash:
            case PlanStep::Kind::removeTree:
                if (PlanPath::inside(query.key, place.pathKey)) return Projection::absent();
                break;
            case PlanStep::Kind::mkdir:
                if (query.key == place.pathKey) return Projection::directory();
                break;
            case PlanStep::Kind::move:
            case PlanStep::Kind::copyTree:
                if (place.toKey && PlanPath::inside(query.key, *place.toKey)) {
                    query = traced(query, place);
                    if (step.kind == PlanStep::Kind::copyTree) copied = true;
                    break;
                }
                if (step.kind == PlanStep::Kind::move &&
                    PlanPath::inside(query.key, place.pathKey)) {
                    return Projection::absent();
                }
                break;
        }
    }
    return Projection::disk(std::move(query.url), copied);
}

bool PlanBuilder::contains(const std::filesystem::path& url) const {
    Projection projection = project(url, false);
    switch (projection.kind) {
        case Projection::Kind::disk:
            return diskExists(projection.url);
        case Projection::Kind::content:
            return projection.content.has_value();
        case Projection::Kind::directory:
            return true;
        case Projection::Kind::absent:
            return false;
    }
    return false;
}

std::optional<std::string> PlanBuilder::fingerprint(const std::filesystem::path& url) const {
    Projection projection = project(url, false);
    switch (projection.kind) {
        case Projection::Kind::directory:
            throw JournalError::conflict(url);
        case Projection::Kind::absent:
            return std::nullopt;
        case Projection::Kind::content:
            if (!projection.content) return std::nullopt;
            return projection.content->sha256;
        case Projection::Kind::disk:
            break;
    }
    auto info = diskInfo(projection.url);
    if (!info) return std::nullopt;
    if (!info->isRegular()) throw JournalError::conflict(projection.url);
    return files_.digest(projection.url);
}

std::optional<std::filesystem::path> PlanBuilder::original(const std::filesystem::path& url) const {
    Projection projection = project(url, true);
    if (projection.kind != Projection::Kind::disk) return std::nullopt;
    return projection.url;
}

std::optional<std::vector<std::uint8_t>> PlanBuilder::data(const std::filesystem::path& url) const {
    checkOutdatedVisible(url);
    return projectedData(url);
}

StepIdentity PlanBuilder::identity(const std::filesystem::path& url) const {
    checkOutdatedVisible(url);
    return projectedIdentity(url);
}

std::optional<std::vector<std::uint8_t>> PlanBuilder::projectedData(
    const std::filesystem::path& url) const {
    checkedPath(url);
    if (!location(url, false)) throw JournalError::unsafePath(url);
    Projection projection = project(url, false);
    switch (projection.kind) {
        case Projection::Kind::directory:
        case Projection::Kind::absent:
            return std::nullopt;
        case Projection::Kind::content:
            if (!projection.content) return std::nullopt;
            return projection.content->load(*this);
        case Projection::Kind::disk:
            break;
    }
    auto info = diskInfo(projection.url);
    if (!info) return std::nullopt;
    if (!info->isRegular()) throw JournalError::conflict(url);
    return PlanFiles::converting(projection.url, [&] { return files_.readWhole(projection.url); });
}

StepIdentity PlanBuilder::projectedIdentity(const std::filesystem::path& url) const {
    checkedPath(url);
    if (!location(url, false)) throw JournalError::unsafePath(url);
    StepIdentity identity;
    if (auto marker = projectedData(url / BubbleMarker::fileName)) {
        const std::string_view text(reinterpret_cast<const char*>(marker->data()), marker->size());
        if (auto uuid = BubbleMarker::parse(text)) {
            identity.marker = *uuid;
            return identity;
        }
    }
    Projection projection = project(url, true);
    if (projection.kind != Projection::Kind::disk) throw JournalError::conflict(url);
    auto info = diskInfo(projection.url);
    if (!info) throw JournalError::conflict(url);
    if (projection.copied) {
        // A copy made later has no disk identity yet: it is known by its content.
        if (info->isDirectory()) {
            identity.tree = TreeManifest::read(files_, projection.url);
        } else if (info->isRegular()) {
            identity.sha256 = files_.digest(projection.url);
        } else {
            throw JournalError::unsafePath(projection.url);
        }
        return identity;
    }
    identity.generation = storage::FileIdentity::of(*info);
    return identity;
}

}  // namespace velto::core
