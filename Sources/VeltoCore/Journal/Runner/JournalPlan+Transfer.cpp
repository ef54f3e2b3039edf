#include <optional>
#include <string>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

void JournalPlan::transfer(const fs::path& source, const fs::path& destination, bool forceCopy) {
    const auto origin = original(source);
    if (!origin) throw JournalError::conflict(source);

    // The destination's folder may itself be planned: its volume is that of the nearest
    // folder that exists.
    const fs::path parent = parentOf(destination);
    fs::path anchor = parent;
    while (!exists(anchor)) {
        fs::path up = parentOf(anchor);
        if (up.empty() || up == anchor) break;
        anchor = std::move(up);
    }
    const storage::FileStatus from = JournalIdentity::attributes(*origin, files());
    const storage::FileStatus at = JournalIdentity::attributes(anchor, files());

    directory(parent);

    if (!forceCopy && from.device == at.device) {
        move(source, destination);
        return;
    }

    const fs::path staging = parent / (".velto-copy-" + record_.id.uuidString() + "-" +
                                       std::to_string(record_.steps.size()));
    // The staging folder becomes a place the change may act in. Inside the library or inside
    // a folder of the store it is one already; directly in the store, beside a Bubble's
    // internal folder, nothing else lets the change act.
    const std::optional<std::string> inStore = RecordPath::below(parent, store_.root());
    if (!RecordPath::below(staging, RecordPath::location(record_.library.fileRoot)) &&
        !(inStore && !inStore->empty())) {
        if (!record_.accessRoots) record_.accessRoots.emplace();
        record_.accessRoots->insert(record_.accessRoots->begin(), staging.native());
    }

    const storage::FileStatus status = JournalIdentity::attributes(*origin, files());
    if (!status.isRegular()) {
        // The tree reader refuses anything that is neither a folder nor a regular file.
        JournalTreeManifest manifest = JournalTreeManifest::read(*origin, files());
        const std::string markerDigest = storage::ContentHash::sha256(manifest.markerData());

        JournalOperation copyTree;
        copyTree.op = Kind::copyTree;
        copyTree.path = source.native();
        copyTree.to = staging.native();
        copyTree.manifest = manifest;
        copyTree.completeMarker = true;
        append(std::move(copyTree));

        move(staging, destination);

        JournalOperation removeTree;
        removeTree.op = Kind::removeTree;
        removeTree.path = source.native();
        removeTree.to = destination.native();
        removeTree.manifest = std::move(manifest);
        append(std::move(removeTree));

        // The copy keeps its completion marker through the move; the last step takes it away,
        // but only while it still holds what the copy wrote.
        JournalOperation unmark;
        unmark.op = Kind::write;
        unmark.path = (destination / JournalTreeManifest::completeMarkerName).native();
        unmark.previous = JournalContent{markerDigest, std::nullopt, std::nullopt};
        append(std::move(unmark));
        return;
    }

    if (contains(destination)) throw EditorError::nameConflict(destination);
    // The file is hashed where it lies, through the descriptor its size and bits come from,
    // and is copied later as a file body: its bytes never enter the plan.
    const JournalItem item = JournalItem::at(*origin, files());
    if (!item.exists()) throw JournalError::io(*origin, item.missingError());
    FileBody body{*origin, item.status().size, item.digest()};
    const Hashed hashed{*origin, body.sha256};
    const std::string digest = body.sha256;
    writeBody(staging, std::move(body), static_cast<std::uint16_t>(item.status().mode & 0777));

    // The staging file exists only in the plan, so it is known by its content.
    JournalOperation moveInPlace;
    moveInPlace.op = Kind::move;
    moveInPlace.path = staging.native();
    moveInPlace.to = destination.native();
    moveInPlace.identity = JournalIdentity{};
    moveInPlace.identity->sha256 = digest;
    append(std::move(moveInPlace));

    writeContent(source, std::nullopt, std::nullopt, &hashed);
}

}  // namespace velto::core
