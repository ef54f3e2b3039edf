#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

using storage::PathAlias;

namespace {

bool isSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::uint8_t> readWhole(const std::filesystem::path& url) {
    return PlanFiles::withRegularFile(url, [&](int fd, std::int64_t size) {
        std::vector<std::uint8_t> out;
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
        std::uint8_t buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw JournalError::io(url, errno);
            }
            if (got == 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    });
}

}  // namespace

PlanBuilder::Query PlanBuilder::makeQuery(const std::filesystem::path& url) const {
    std::string text = PathAlias::fold(PathAlias::standardized(url));
    std::string key = comparedKey(text);
    return Query{std::move(key), std::move(text)};
}

std::optional<std::size_t> PlanBuilder::previousConcerning(std::string_view key,
                                                           std::size_t limit) const {
    std::optional<std::size_t> best;
    std::string_view current = key;
    for (;;) {
        if (auto it = byPath_.find(current); it != byPath_.end()) {
            const auto& list = it->second;
            auto pos = std::lower_bound(list.begin(), list.end(), limit);
            if (pos != list.begin() && (!best || *(pos - 1) > *best)) best = *(pos - 1);
        }
        auto parent = PlanPath::parentKey(current);
        if (!parent) break;
        current = *parent;
    }
    return best;
}

std::optional<std::size_t> PlanBuilder::previousInFolder(std::string_view key,
                                                         std::size_t limit) const {
    auto it = byParent_.find(key);
    if (it == byParent_.end()) return std::nullopt;
    const auto& list = it->second;
    auto pos = std::lower_bound(list.begin(), list.end(), limit);
    if (pos == list.begin()) return std::nullopt;
    return *(pos - 1);
}

PlanBuilder::Query PlanBuilder::traced(const Query& query, const StepPlace& place) const {
    Query result;
    result.key = PlanPath::rebased(query.key, *place.toKey, place.pathKey);
    auto targetCount = PathAlias::components(place.toUrl.native()).size();
    auto components = PathAlias::components(query.url.native());
    std::filesystem::path url = place.pathUrl;
    for (std::size_t i = targetCount; i < components.size(); ++i)
        url /= std::string(components[i]);
    result.url = std::move(url);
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
                    return Projection::planned(step.content);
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
    return PlanFiles::digest(projection.url);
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
    return PlanFiles::converting(projection.url, [&] { return readWhole(projection.url); });
}

StepIdentity PlanBuilder::projectedIdentity(const std::filesystem::path& url) const {
    checkedPath(url);
    if (!location(url, false)) throw JournalError::unsafePath(url);
    StepIdentity identity;
    if (auto marker = projectedData(url / ".velto-id")) {
        auto begin = marker->begin(), end = marker->end();
        while (begin != end && isSpace(*begin))
            ++begin;
        while (end != begin && isSpace(*(end - 1)))
            --end;
        if (auto uuid = base::Uuid::parse(std::string(begin, end))) {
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
            identity.tree = TreeManifest::read(projection.url);
        } else if (info->isRegular()) {
            identity.sha256 = PlanFiles::digest(projection.url);
        } else {
            throw JournalError::unsafePath(projection.url);
        }
        return identity;
    }
    identity.generation = storage::FileIdentity::of(*info);
    return identity;
}

}  // namespace velto::core
