#pragma once

// A library folder and an internal store in a temporary folder, scanners over them, and a
// repair hook that records every finding and answers as a repairer would (or as a test
// tells it to).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "../../Store/NoIntegrity.hpp"

namespace velto::core::scannertest {

namespace fs = std::filesystem;

// One finding as the hook received it.
struct Heard {
    std::string kind;
    std::optional<base::Uuid> uuid;
    // The folder of a damage check, a duplicate or a migration.
    fs::path folder;
    bool checkSessionLogs = false;
    // The folders of a batch of migrations.
    std::vector<fs::path> batch;
};

class RecordingRepairs final : public ScanRepairing {
public:
    // Nothing: answer as a repairer does. Migrations give each folder a marker of a new
    // identity and answer `done` (or `migrated`); a duplicate gets a new identity written to
    // its marker and answers `reassigned`; everything else answers `done`.
    using Answer = std::function<std::optional<ScanResolution>(const ScanFinding&)>;

    explicit RecordingRepairs(storage::StorageEnvironment environment, Answer answer = {})
        : environment_(std::move(environment)), answer_(std::move(answer)) {}

    ScanResolution resolve(const ScanFinding& finding) override {
        heard.push_back(describe(finding));
        if (answer_) {
            if (std::optional<ScanResolution> answer = answer_(finding)) return *answer;
        }
        if (const auto* batch = std::get_if<ScanFinding::Migrations>(&finding.value)) {
            for (const auto& migration : batch->migrations)
                BubbleMarker::write(migration->folder, base::Uuid::random(), environment_);
        } else if (const auto* one = std::get_if<ScanFinding::Migration>(&finding.value)) {
            const base::Uuid fresh = base::Uuid::random();
            BubbleMarker::write(one->migration->folder, fresh, environment_);
            return ScanResolution{ScanResolution::Migrated{fresh}};
        } else if (const auto* copy = std::get_if<ScanFinding::DuplicateIdentity>(&finding.value)) {
            const base::Uuid fresh = base::Uuid::random();
            BubbleMarker::write(copy->folder, fresh, environment_);
            return ScanResolution{ScanResolution::Reassigned{fresh}};
        }
        return ScanResolution{ScanResolution::Done{}};
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> result;
        for (const Heard& one : heard)
            result.push_back(one.kind);
        return result;
    }
    std::vector<Heard> of(const std::string& kind) const {
        std::vector<Heard> result;
        std::ranges::copy_if(heard, std::back_inserter(result),
                             [&](const Heard& one) { return one.kind == kind; });
        return result;
    }

    std::vector<Heard> heard;

private:
    static Heard describe(const ScanFinding& finding) {
        return std::visit(
            [](const auto& payload) -> Heard {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, ScanFinding::Migrations>) {
                    Heard result{"migrations", {}, {}, false, {}};
                    for (const auto& migration : payload.migrations)
                        result.batch.push_back(migration->folder);
                    return result;
                } else if constexpr (std::is_same_v<T, ScanFinding::Migration>) {
                    return {"migration", {}, payload.migration->folder, false, {}};
                } else if constexpr (std::is_same_v<T, ScanFinding::Damaged>) {
                    return {"damaged", payload.uuid, payload.folder, payload.checkSessionLogs, {}};
                } else if constexpr (std::is_same_v<T, ScanFinding::DuplicateIdentity>) {
                    return {"duplicateIdentity", payload.uuid, payload.folder, false, {}};
                } else if constexpr (std::is_same_v<T, ScanFinding::RepairFailed>) {
                    return {"repairFailed", payload.uuid, {}, false, {}};
                } else {
                    return {"librarySettingsNeedMigration", {}, {}, false, {}};
                }
            },
            finding.value);
    }

    storage::StorageEnvironment environment_;
    Answer answer_;
};

class ScannerFixture : public ::testing::Test {
protected:
    ScannerFixture() {
        fs::create_directories(library());
        fs::create_directories(layout().internalRoot);
    }

    fs::path library() const { return dir_ / "Library"; }
    StoreLayout layout() const { return StoreLayout{dir_ / "pkg" / "bubbles"}; }
    storage::StorageEnvironment environment() const {
        return storage::StorageEnvironment::system(files_);
    }
    BubbleStorage storage() const {
        return BubbleStorage::open(layout(), storage::AtomicFile(environment()),
                                   std::make_shared<NoIntegrity>());
    }
    std::shared_ptr<RecordingRepairs> repairs(RecordingRepairs::Answer answer = {}) const {
        return std::make_shared<RecordingRepairs>(environment(), std::move(answer));
    }

    // A read-only scanner, or one with `hook`.
    FolderScanner scanner(int depth = 3, std::shared_ptr<ScanRepairing> hook = nullptr,
                          std::unordered_set<base::Uuid> skipping = {}) const {
        return FolderScanner(library(), depth, std::move(hook), std::move(skipping), storage(),
                             counters_, environment());
    }
    FolderScanner scanner(std::shared_ptr<ScanRepairing> hook,
                          std::unordered_set<base::Uuid> skipping = {}) const {
        return scanner(3, std::move(hook), std::move(skipping));
    }

    // A Bubble folder carrying `uuid` (a new one when not given).
    static base::Uuid marked(const fs::path& folder,
                             std::optional<base::Uuid> uuid = std::nullopt) {
        const base::Uuid given = uuid.value_or(base::Uuid::random());
        test::writeFile(folder / ".velto-id", BubbleMarker::text(given));
        return given;
    }
    // An OBJ folder without a marker.
    static void obj(const fs::path& folder) { test::writeFile(folder / "_说明.md", "说明"); }
    // The Bubble's origin record as a touch writes it.
    void recordOrigin(const base::Uuid& uuid, const fs::path& folder,
                      std::optional<bool> container = std::nullopt) const {
        const BubbleOrigin record{folder, folder.filename().string(),
                                  BubbleOrigin::Time(std::chrono::seconds(1'700'000'000)),
                                  container, std::nullopt};
        test::writeFile(layout().origin(uuid), record.compactJson());
    }
    std::optional<BubbleOrigin> origin(const base::Uuid& uuid) const {
        return storage().origin(uuid);
    }

    static std::vector<std::string> ids(const std::vector<Bubble>& bubbles) {
        std::vector<std::string> result;
        for (const Bubble& bubble : bubbles)
            result.push_back(bubble.id().rawValue());
        return result;
    }
    static std::vector<std::string> allIDs(const LibraryTree& tree) {
        std::vector<std::string> result = ids(tree.allBubbles());
        std::ranges::sort(result);
        return result;
    }
    static std::vector<fs::path> warned(const LibraryTree& tree) {
        std::vector<fs::path> result;
        for (const LibraryWarning& warning : tree.warnings())
            result.push_back(warning.url);
        return result;
    }

    test::TempDir dir_;
    std::shared_ptr<storage::FileSystem> files_ = test::realFileSystem();
    std::shared_ptr<StoreCounters> counters_ = std::make_shared<StoreCounters>();
};

}  // namespace velto::core::scannertest
