#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalOwnWrites.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace ownwritesconcurrency {

namespace fs = std::filesystem;

ChangeRecord record(const std::vector<fs::path>& written) {
    ChangeRecord r;
    r.id = base::Uuid::randomNonSecret();
    for (const fs::path& path : written) {
        ChangeStep step;
        step.index = static_cast<std::int64_t>(r.steps.size());
        step.args.op = JournalOperation::Kind::write;
        step.args.path = path.native();
        step.status = ChangeStep::Status::done;
        r.steps.push_back(std::move(step));
    }
    return r;
}

TEST(JournalOwnWritesConcurrency, RegistrationsAcknowledgementsAndQueriesFromManyThreads) {
    test::TempDir dir;
    const fs::path library = dir / "library";
    const StoreLayout layout{dir / "pkg" / "bubbles"};
    fs::create_directories(dir / "pkg" / "bubbles");
    std::vector<fs::path> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(library / ("file-" + std::to_string(i) + ".md"));
        test::writeFile(files.back(), std::string(1000 + i, 'x'));
    }
    auto fileSystem = test::realFileSystem();
    auto root = storage::LibraryRoot::open(fileSystem, library);
    // The clock is asked from every thread and reads the registry itself.
    JournalOwnWrites registry;
    std::atomic<long> clockReads{0};
    storage::StorageEnvironment environment(
        storage::StorageEnvironment::SyncPolicy::real(),
        [&registry, &clockReads, start = std::chrono::system_clock::now()] {
            // Would never return if a clock were read under the registry's lock.
            (void)registry.count();
            clockReads.fetch_add(1);
            return start;
        },
        fileSystem);
    const JournalPaths paths(root, StoreFiles::open(layout, std::move(environment)), {},
                             std::make_shared<JournalDirectory>(layout.journal(root)));
    registry.registerRecord(record(files), paths);

    std::atomic<bool> stop{false};
    std::atomic<int> missed{0};
    std::vector<std::thread> queries;
    for (int t = 0; t < 4; ++t) {
        queries.emplace_back([&, t] {
            const LibraryTree unstamped(library, {}, LibraryTree::Date(), {});
            for (int n = 0; !stop.load(); ++n) {
                const fs::path& file = files[static_cast<std::size_t>(n + t) % files.size()];
                // The files never change and time stands still: always own.
                if (!registry.contains(LibraryFileEvent(file, false, false, false), nullptr)) {
                    missed.fetch_add(1);
                }
                (void)registry.isOwnWrite(LibraryFileEvent(file, false, false, false), &unstamped);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < 50; ++n) {
                const std::string unique = std::to_string(t) + "-" + std::to_string(n);
                const ChangeRecord r =
                    record({files[static_cast<std::size_t>(n) % files.size()],
                            files[static_cast<std::size_t>(n + 3) % files.size()],
                            library / ("removed-" + unique)});
                registry.registerRecord(r, paths);
                registry.acknowledge(
                    r.id, LibraryTree(library, {}, LibraryTree::Date(std::chrono::seconds(n)), {}));
            }
        });
    }
    for (auto& thread : writers)
        thread.join();
    stop = true;
    for (auto& thread : queries)
        thread.join();

    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(registry.count(), files.size() + 200);
    EXPECT_GT(clockReads.load(), 0);
    for (const fs::path& file : files)
        EXPECT_TRUE(registry.contains(LibraryFileEvent(file, false, false, false), nullptr)) << file;
}

}  // namespace ownwritesconcurrency
}  // namespace
}  // namespace velto::core
