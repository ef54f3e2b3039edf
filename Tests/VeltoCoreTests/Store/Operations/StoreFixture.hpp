#pragma once

// A library folder, a package and a trash in a temporary folder, and a Bubble store over them
// on the real file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Editor/EditorWorkspace.hpp"
#include "VeltoCore/Index/Committer/LegacyIndexCommitter.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../NoIntegrity.hpp"

namespace velto::core::storetest {

struct StoreFixture {
    StoreFixture() {
        std::filesystem::create_directories(library);
        std::filesystem::create_directories(layout.internalRoot);
        std::filesystem::create_directories(dir / "trash" / "files");
        store = makeStore();
    }

    // `autoFixups` false: no background upkeep of path references, for tests that watch the
    // gate's leases.
    std::shared_ptr<BubbleStore> makeStore(std::optional<bool> autoFixups = std::nullopt) const {
        const std::filesystem::path trash = dir / "trash";
        return BubbleStore::make({
            .layout = layout,
            .environment = environment(),
            .gate = nullptr,
            .integrity = std::make_shared<NoIntegrity>(),
            .trashRoots = {trash},
            .recycle =
                [trash](const std::filesystem::path& url) {
                    const auto to = trash / "files" / url.filename();
                    std::filesystem::rename(url, to);
                    return to;
                },
            .autoFixups = autoFixups,
        });
    }

    storage::StorageEnvironment environment() const {
        return storage::StorageEnvironment::system(files);
    }

    // A Bubble folder with its identity marker.
    base::Uuid bubble(const std::filesystem::path& folder) const {
        const base::Uuid uuid = base::Uuid::random();
        velto::test::writeFile(folder / ".velto-id", BubbleMarker::text(uuid));
        return uuid;
    }

    // A folder source of the library that borrows `borrowed`, on its gate.
    std::shared_ptr<FolderLibrarySource> source(const std::shared_ptr<BubbleStore>& borrowed,
                                                int depth = 3) const {
        return FolderLibrarySource::borrowing(library, FolderLibrarySource::Options{depth},
                                              borrowed);
    }

    std::shared_ptr<LegacyIndexCommitter> committer(
        const std::shared_ptr<BubbleStore>& borrowed,
        std::shared_ptr<const SectionKey> key = nullptr) const {
        return std::make_shared<LegacyIndexCommitter>(
            storage::LibraryRoot::resolve(*files, library), source(borrowed), std::move(key));
    }

    // The plan that makes `folder` a new Bubble of identity `uuid`.
    std::shared_ptr<ChangePlan> newBubble(const std::filesystem::path& folder,
                                          const base::Uuid& uuid) const {
        const PlanContext context{.root = storage::LibraryRoot::open(files, library),
                                  .layout = layout,
                                  .files = std::make_shared<storage::AtomicFile>(environment()),
                                  .outdated = false};
        PlanBuilder builder(ChangeKind::create, "新建", context, files, {uuid});
        builder.directory(folder);
        const std::string marker = BubbleMarker::text(uuid);
        builder.write(folder / ".velto-id",
                      std::vector<std::uint8_t>(marker.begin(), marker.end()));
        return std::make_shared<ChangePlan>(builder.plan());
    }

    velto::test::TempDir tempDir;
    std::filesystem::path dir = tempDir.path();
    std::filesystem::path library = dir / "Library";
    StoreLayout layout{dir / "pkg" / "bubbles"};
    std::shared_ptr<storage::FileSystem> files = velto::test::realFileSystem();
    std::shared_ptr<BubbleStore> store;
};

}  // namespace velto::core::storetest
