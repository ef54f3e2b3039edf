#include <string>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

void PlanBuilder::mergeDirectory(const fs::path& source, const fs::path& target,
                                 bool acceptingIdentical) {
    checkFrame(source, true);
    checkFrame(target, true);
    planMerge(source, target, acceptingIdentical);
}

bool PlanBuilder::projectsFolder(const fs::path& url) const {
    const Projection projection = project(url, false);
    switch (projection.kind) {
        case Projection::Kind::directory:
            return true;
        case Projection::Kind::disk: {
            const auto info = diskInfo(projection.url);
            return info && info->isDirectory();
        }
        case Projection::Kind::content:
        case Projection::Kind::absent:
            return false;
    }
    return false;
}

void PlanBuilder::planMerge(const fs::path& source, const fs::path& target,
                            bool acceptingIdentical) {
    if (!contains(target)) {
        const fs::path parent(storage::PathAlias::standardized(target.parent_path()));
        if (!contains(parent)) planDirectory(parent);
        planMove(source, target);
        return;
    }
    if (!projectsFolder(target)) throw EditorError::nameConflict(target);
    // Listed once, before any step of this merge: the names are those on disk now, and the
    // steps planned for one entry never change what another entry is.
    for (const std::string& name : files_.childNames(source)) {
        const fs::path from = source / name;
        const fs::path to = target / name;
        const auto info = diskInfo(from);
        if (!info) continue;
        if (info->isDirectory()) {
            planMerge(from, to, acceptingIdentical);
            continue;
        }
        if (!contains(to)) {
            planMove(from, to);
            continue;
        }
        const bool identical = acceptingIdentical && info->isRegular() && !projectsFolder(to) &&
                               fingerprint(to) == fingerprint(from);
        if (!identical) throw EditorError::nameConflict(to);
        // The target already holds these bytes: the source's copy only has to go.
        planWrite(from, std::nullopt);
    }
    removeEmptyDirectory(source, std::nullopt);
}

}  // namespace velto::core
