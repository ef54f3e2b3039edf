#include "VeltoCore/Store/Migration/LibraryMigration.hpp"

#include <memory>
#include <string>
#include <vector>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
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

// Whether the folder of the older layout at `url` is there; refuses a link and any item
// that is not a folder, without opening it.
bool legacyFolder(const PlanFiles& files, const fs::path& url) {
    if (!files.exists(url)) return false;
    files.checked(url);
    const std::optional<storage::FileStatus> info = files.info(url);
    if (!info || !info->isDirectory()) throw BubbleStoreError::invalidPath(url);
    return true;
}

std::vector<std::uint8_t> utf8(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

LibraryMigration::Planned LibraryMigration::plan(const storage::LibraryRoot& root) const {
    const std::shared_ptr<storage::FileSystem> fileSystem =
        storage.files().staged().environment().fileSystem;
    const PlanFiles files(fileSystem);

    // Two spellings of the folder's name would leave it open which of them is migrated.
    files.checked(folder);
    const fs::path onDisk = files.onDisk(folder);
    if (std::optional<base::Uuid> uuid = BubbleMarker::read(onDisk, *fileSystem)) {
        return {*uuid, std::nullopt};
    }

    const base::Uuid uuid = base::Uuid::random();
    const StoreLayout& layout = storage.layout();
    const fs::path data = folder / std::string(legacyDataName);
    const fs::path boards = folder / std::string(legacyBoardsName);
    const fs::path internal = storage.checked(layout.directory(uuid));

    files.requireWritable(folder, folder);
    const bool hasData = legacyFolder(files, data);
    const bool hasBoards = legacyFolder(files, boards);
    if (hasData && hasBoards && files.exists(data / std::string(legacyBoardsName))) {
        throw EditorError::nameConflict(boards);
    }
    // The old data folder becomes the internal folder as it stands; the origin record written
    // into it afterwards must not replace a file it brought along.
    if (hasData && files.exists(data / "origin.json")) {
        throw EditorError::nameConflict(data / "origin.json");
    }

    const PlanTime now = PlanBuilder::currentTime();
    BubbleOrigin origin;
    origin.folderURL = originFolder.value_or(folder);
    origin.name = lastComponent(*origin.folderURL);
    origin.lastSeen = now;
    if (hasData) origin.isOBJContainer = false;

    PlanContext context{root, layout, std::make_shared<storage::AtomicFile>(storage.files()),
                        false};
    PlanBuilder builder(ChangeKind::migrate, "迁移「" + lastComponent(folder) + "」",
                        std::move(context), fileSystem, {uuid}, ChangeInitiator::system,
                        base::Uuid::random(), now);
    builder.directory(layout.internalRoot);
    if (hasData) {
        builder.transfer(data, internal, forceCopy);
    } else {
        builder.directory(internal);
    }
    if (hasBoards) builder.transfer(boards, layout.boards(uuid), forceCopy);
    builder.write(layout.origin(uuid), EditorFiles::json(origin));
    builder.write(folder / BubbleMarker::fileName, utf8(BubbleMarker::text(uuid)));
    return {uuid, builder.plan()};
}

}  // namespace velto::core
