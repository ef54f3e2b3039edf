#include "VeltoCore/Store/Migrations/LegacyInboxMigration.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/ChangeInitiator.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/Migrations/DirectoryValidation.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
    static const base::Logger log("LegacyInbox");
    return log;
}

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Hidden data that an agent may have written is merged only when it holds conversation
// content: no file that could be run, and none of the files the store acts on at its top.
void refuseUntrusted(const fs::path& folder, bool top, const PlanFiles& files) {
    for (const fs::path& child : files.children(folder)) {
        const std::string name = child.filename().native();
        if (top && std::ranges::find(LegacyInboxMigration::stateFileNames, name) !=
                       LegacyInboxMigration::stateFileNames.end()) {
            throw EditorError::crossFormat("不搬入状态文件：" + child.native());
        }
        const auto info = files.info(child);
        if (!info) continue;
        if (info->isDirectory()) {
            refuseUntrusted(child, false, files);
        } else if ((info->permissions() & 0111) != 0) {
            throw EditorError::crossFormat("不搬入可执行文件：" + child.native());
        }
    }
}

}  // namespace

fs::path LegacyInboxMigration::inboxFolder(const fs::path& library) {
    return library / ".velto" / "inbox";
}

void LegacyInboxMigration::cleanupLegacyInbox(const fs::path& library) const noexcept {
    try {
        try {
            if (recoverAdoptions) recoverAdoptions(library);
        } catch (...) {
            logger().error("inbox adoption 恢复失败：{}",
                           base::priv(describe(std::current_exception())));
        }
        const fs::path inbox = inboxFolder(library);
        std::vector<std::string> names;
        try {
            if (!storage::FileIdentity::exists(*fileSystem, inbox)) return;
            const fs::path checked = DirectoryValidation::checkedSource(inbox, *fileSystem);
            names = PlanFiles(fileSystem).childNames(checked);
        } catch (...) {
            logger().error("旧 inbox 枚举失败：{}", base::priv(describe(std::current_exception())));
            return;
        }
        for (const std::string& name : names) {
            const auto sessionID = base::Uuid::parse(name);
            if (!sessionID) continue;
            try {
                migrateLegacyInbox(inbox / name, *sessionID, library);
            } catch (...) {
                logger().error("旧 inbox 清理失败，保留待重试：{}",
                               base::priv(describe(std::current_exception())));
            }
        }
    } catch (...) {
        // Only the log itself can fail here; the scan goes on without it.
    }
}

void LegacyInboxMigration::migrateLegacyInbox(const fs::path& folder, const base::Uuid& sessionID,
                                              const fs::path& library) const {
    const fs::path working = DirectoryValidation::checkedSource(folder, *fileSystem);
    // Only the conversation's agent writes here: a marker in its working folder would have
    // its files merged into the Bubble that marker names.
    if (BubbleMarker::read(working, *fileSystem))
        throw EditorError::crossFormat("工作目录带有 Bubble 身份标记，不迁移：" + working.native());
    const StoreLayout& layout = storage.layout();
    const fs::path destination = storage.checked(layout.inbox(sessionID));
    // An adoption under way owns the conversation's data.
    if (storage::FileIdentity::exists(*fileSystem, destination / std::string(adoptionName))) return;

    const PlanContext context{
        .root = storage::LibraryRoot::resolve(*fileSystem, library),
        .layout = layout,
        .files = std::make_shared<storage::AtomicFile>(storage.files()),
        .outdated = false,
    };
    PlanBuilder builder(ChangeKind::migrate, "迁移旧 inbox", context, fileSystem, {},
                        ChangeInitiator::system);
    builder.allow(destination);

    const fs::path legacy = working / std::string(legacyDataName);
    if (storage::FileIdentity::exists(*fileSystem, legacy)) {
        DirectoryValidation::checkedSource(legacy, *fileSystem);
        DirectoryValidation::validateTree(legacy, *fileSystem);
        refuseUntrusted(legacy, true, builder.files());
        if (storage::FileIdentity::exists(*fileSystem, destination))
            DirectoryValidation::validateTree(destination, *fileSystem);
        builder.mergeDirectory(legacy, destination, true);
    }

    const fs::path record =
        layout.inboxHistory(sessionID) / (sessionID.uuidString() + std::string(".json"));
    if (!builder.contains(record) && builder.contains(destination)) {
        bool emptied = true;
        for (const std::string& name : builder.files().childNames(working)) {
            const PlanBuilder::Projection projected = builder.project(working / name, false);
            switch (projected.kind) {
                case PlanBuilder::Projection::Kind::absent:
                    break;
                case PlanBuilder::Projection::Kind::content:
                    emptied = emptied && !projected.content;
                    break;
                case PlanBuilder::Projection::Kind::directory:
                    emptied = false;
                    break;
                case PlanBuilder::Projection::Kind::disk:
                    emptied = emptied && !storage::FileIdentity::exists(*fileSystem, projected.url);
                    break;
            }
            if (!emptied) break;
        }
        if (emptied) builder.removeEmptyDirectory(working, std::nullopt);
    }

    if (builder.isEmpty()) return;
    writer(library)->submit(builder.plan(), std::nullopt, nullptr, {});
}

}  // namespace velto::core
