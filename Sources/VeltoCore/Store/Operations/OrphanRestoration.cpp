#include "VeltoCore/Store/Operations/OrphanRestoration.hpp"

#include <memory>
#include <string>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

std::string lastComponent(const fs::path& url) {
    const std::string text = storage::PathAlias::standardized(url);
    return text.substr(text.rfind('/') + 1);
}

std::string folded(const fs::path& url) {
    return storage::PathAlias::fold(storage::PathAlias::standardized(url));
}

}  // namespace

ChangePlan OrphanRestoration::plan(const base::Uuid& uuid, const fs::path& target) const {
    const std::shared_ptr<storage::FileSystem> fileSystem =
        storage.files().staged().environment().fileSystem;
    const StoreLayout& layout = storage.layout();

    const std::optional<std::string> bytes = storage.read(layout.origin(uuid));
    if (!bytes) throw BubbleStoreError::notOrphan(uuid);
    BubbleOrigin origin = BubbleOrigin::decode(*bytes);
    if (!origin.orphanedAt) throw BubbleStoreError::notOrphan(uuid);
    // The folder came back on its own: the next scan links it again, a second folder of the
    // same identity would only be a duplicate.
    if (origin.folderURL && BubbleMarker::read(*origin.folderURL, *fileSystem) == uuid) {
        throw BubbleStoreError::notOrphan(uuid);
    }

    const PlanFiles files(fileSystem);
    if (files.exists(target)) throw EditorError::nameConflict(target);
    const auto inside = storage::PathAlias::relative(target, root.url());
    if (!inside || inside->isRoot()) throw JournalError::unsafePath(target);

    const std::string name = lastComponent(target);
    const PlanTime now = PlanBuilder::currentTime();
    const std::optional<fs::path> lastSeen = origin.folderURL;
    origin.folderURL = target;
    origin.name = name;
    origin.lastSeen = now;
    origin.orphanedAt = std::nullopt;
    origin.isOBJContainer = false;

    PlanContext context{root, layout, std::make_shared<storage::AtomicFile>(storage.files()),
                        false};
    PlanBuilder builder(ChangeKind::restore, "重新关联「" + name + "」", std::move(context),
                        fileSystem, {uuid}, ChangeInitiator::user, base::Uuid::random(), now);
    builder.directory(target);
    const std::string marker = BubbleMarker::text(uuid);
    builder.write(target / BubbleMarker::fileName,
                  std::vector<std::uint8_t>(marker.begin(), marker.end()));
    builder.write(layout.origin(uuid), EditorFiles::json(origin));
    if (lastSeen && !base::canonicallyEqual(folded(*lastSeen), folded(target))) {
        builder.fixup(uuid, *lastSeen, target);
    }
    return builder.plan();
}

}  // namespace velto::core
