#pragma once

// A support folder in a temporary folder and the internal data package prepared in it, with a
// migration writer that counts its calls and runs the real record journal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyPackageMigrationWriter.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Writer/FaultObserver.hpp"
#include "VeltoCore/Journal/Writer/PackageMigrationWriting.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core::test {

namespace fs = std::filesystem;

inline constexpr const char* kBubble = "0a1b2c3d-0000-4000-8000-00000000beef";

// The record journal's writer, with a count of the calls made to it.
class CountingWriter final : public PackageMigrationWriting {
public:
    CountingWriter(const PackageMigrationWriterRequest& request,
                   const storage::StorageEnvironment& environment)
        : inner(std::make_shared<LegacyPackageMigrationWriter>(request, environment)) {}

    void recover() override {
        ++recovers;
        inner->recover();
    }
    ChangeOutcome execute(const ChangePlan& plan, std::shared_ptr<storage::Recycler> recycler,
                          const ChangeSubmitting::Validation& validating) override {
        ++executes;
        plans.push_back(plan);
        if (beforeExecute) beforeExecute(plan);
        return inner->execute(plan, std::move(recycler), validating);
    }
    void close() noexcept override {
        ++closes;
        inner->close();
    }

    std::shared_ptr<LegacyPackageMigrationWriter> inner;
    int recovers = 0;
    int executes = 0;
    int closes = 0;
    std::vector<ChangePlan> plans;
    std::function<void(const ChangePlan&)> beforeExecute;
};

struct PreparationFixture {
    PreparationFixture() { fs::create_directories(support); }

    // A package of this support folder over `disk` for writers of `generation`; every writer
    // it makes is kept in `writers`.
    std::unique_ptr<InternalStorePackage> make(
        std::int64_t generation = 1, std::shared_ptr<FaultObserver> faults = nullptr,
        std::shared_ptr<storage::FileSystem> fileSystem = velto::test::realFileSystem()) {
        const storage::StorageEnvironment environment =
            LegacyStorageEnvironment::with(std::move(fileSystem));
        return std::make_unique<InternalStorePackage>(
            support, generation,
            [this, environment](const PackageMigrationWriterRequest& request) {
                auto writer = std::make_shared<CountingWriter>(request, environment);
                if (onWriter) onWriter(*writer);
                writers.push_back(writer);
                return writer;
            },
            std::move(faults), environment);
    }

    // Prepares as a fresh start of the application would, without VELTO_STORE.
    void prepare(std::int64_t generation = 1) { make(generation)->prepare({}); }

    // The migration writer's journal folder, in the support folder's scratch area.
    fs::path migrationJournal() const {
        const StoreLayout layout{support / ".store-migration" / "bubbles"};
        return layout.journal(
            storage::LibraryRoot::resolve(*velto::test::realFileSystem(), support));
    }
    // The records in one of its folders.
    std::vector<ChangeRecord> records(const char* folder) const {
        std::vector<ChangeRecord> found;
        const fs::path at = migrationJournal() / folder;
        if (!fs::exists(at)) return found;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(at)) {
            if (entry.path().extension() == ".json") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files)
            found.push_back(LegacyRecordCodec::read(file, *velto::test::realFileSystem()));
        return found;
    }

    // Every item below `root`: its kind, bits, content and modification time, so that two
    // snapshots differ when anything was written, made, removed or renamed.
    static std::map<std::string, std::string> snapshot(const fs::path& root) {
        std::map<std::string, std::string> items;
        if (!fs::exists(root)) return items;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct ::stat info {};
            ::lstat(entry.path().c_str(), &info);
            std::string value =
                std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ino);
            if (S_ISREG(info.st_mode)) value += " " + velto::test::readFile(entry.path());
            items[entry.path().lexically_relative(root).native()] = value;
        }
        return items;
    }

    // The names directly in `folder`, sorted.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().native());
        std::sort(found.begin(), found.end());
        return found;
    }

    velto::test::TempDir dir;
    fs::path support = dir.path() / "Velto";
    fs::path package = support / "Velto Data.veltodata";
    std::vector<std::shared_ptr<CountingWriter>> writers;
    std::function<void(CountingWriter&)> onWriter;
};

}  // namespace velto::core::test
