// A full scan of a library of 10,000 folders holding 2,000 Bubbles, against
// `find LIB -name .velto-id` over the same tree in the same run. The library has 200
// top-level Bubbles with nine child Bubbles each, and four plain folders (one of them one
// level deeper) in every Bubble, each folder with a few files; every Bubble has its internal
// folder with settings and an origin record. The scan is timed read-only and with a repair
// hook that answers every finding `done` (its origin records already current, so nothing
// is written). Before the timing, one scan through a counting file system checks that every
// folder is listed exactly once. The ratio of the means is printed after the run.
//
//   VELTO_BENCH_DIR  folder for the library (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "BenchSupport.hpp"
#include "BenchNoIntegrity.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kTopBubbles = 200;
constexpr int kChildBubbles = 9;
constexpr int kPlainPerBubble = 3;

using bench::NoIntegrity;

class AnswersDone final : public core::ScanRepairing {
public:
    core::ScanResolution resolve(const core::ScanFinding&) override {
        return core::ScanResolution{core::ScanResolution::Done{}};
    }
};

// Counts the folders opened for listing (the only opens made for reading a folder's names
// without blocking).
class CountingFileSystem final : public storage::RealFileSystem {
public:
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override {
        if ((flags & O_DIRECTORY) != 0 && (flags & O_NONBLOCK) != 0) {
            std::lock_guard lock(mutex_);
            ++listed[path];
        }
        return RealFileSystem::openat2(dirfd, path, flags, mode, resolve);
    }
    std::map<std::string, int> listed;

private:
    std::mutex mutex_;
};

struct Library {
    fs::path root;
    core::StoreLayout layout;
    std::size_t folders = 0;
    std::size_t bubbles = 0;
};

void bubble(Library& library, const fs::path& folder) {
    fs::create_directories(folder);
    const base::Uuid uuid = base::Uuid::random();
    bench::writeFile(folder / ".velto-id", core::BubbleMarker::text(uuid));
    bench::writeFile(folder / "notes.md", "notes");
    for (int plain = 0; plain < kPlainPerBubble; ++plain) {
        fs::path inside = folder / ("资料 " + std::to_string(plain));
        if (plain == 0) inside /= "deeper";
        fs::create_directories(inside);
        bench::writeFile(inside / "a.txt", "a");
        bench::writeFile(inside / "b.png", "b");
    }
    library.folders += 1 + kPlainPerBubble + 1;
    ++library.bubbles;
    const fs::path internal = library.layout.directory(uuid);
    fs::create_directories(internal);
    bench::writeFile(internal / "meta.json", R"({"icon":"star"})");
}

const Library& library() {
    static const Library made = [] {
        Library library;
        const fs::path scratch = bench::scratchFolder("folder-scan");
        library.root = scratch / "Library";
        library.layout = core::StoreLayout{scratch / "pkg" / "bubbles"};
        fs::create_directories(library.layout.internalRoot);
        for (int top = 0; top < kTopBubbles; ++top) {
            const fs::path folder = library.root / ("项目 " + std::to_string(top));
            bubble(library, folder);
            for (int child = 0; child < kChildBubbles; ++child)
                bubble(library, folder / ("Child " + std::to_string(child)));
        }
        return library;
    }();
    return made;
}

core::FolderScanner scanner(const std::shared_ptr<storage::FileSystem>& files,
                            std::shared_ptr<core::ScanRepairing> repairs) {
    const Library& lib = library();
    const auto environment = storage::StorageEnvironment::system(files);
    return core::FolderScanner(
        lib.root, 3, std::move(repairs), {},
        core::BubbleStorage::open(lib.layout, storage::AtomicFile(environment),
                                  std::make_shared<NoIntegrity>()),
        std::make_shared<core::StoreCounters>(), environment);
}

void BM_FullScanReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        const core::LibraryTree tree = scanner(bench::realFileSystem(), nullptr).readTree();
        if (tree.count() != library().bubbles) std::abort();
    }
}
BENCHMARK(BM_FullScanReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FullScanWithHook(benchmark::State& state) {
    // The first scan writes the origin records; the timed ones find them current.
    scanner(bench::realFileSystem(), std::make_shared<AnswersDone>()).readTree();
    for (auto _ : state) {
        const core::LibraryTree tree =
            scanner(bench::realFileSystem(), std::make_shared<AnswersDone>()).readTree();
        if (tree.count() != library().bubbles) std::abort();
    }
}
BENCHMARK(BM_FullScanWithHook)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FindMarkers(benchmark::State& state) {
    const std::vector<std::string> arguments{"find", library().root.string(), "-name", ".velto-id"};
    for (auto _ : state) {
        if (bench::runPeer(arguments) != 0) std::abort();
    }
}
BENCHMARK(BM_FindMarkers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const Library& lib = library();
    const auto counting = std::make_shared<CountingFileSystem>();
    core::FolderScanner counted = scanner(counting, std::make_shared<AnswersDone>());
    const core::LibraryTree tree = counted.readTree();
    int most = 0;
    std::size_t listed = 0;
    for (const auto& [path, times] : counting->listed) {
        if (!(path + "/").starts_with(lib.root.string() + "/")) continue;
        ++listed;
        most = std::max(most, times);
    }
    std::cout << "folders: " << lib.folders << ", Bubbles: " << tree.count()
              << ", folders listed: " << listed << ", most listings of one folder: " << most
              << "\n";
    // The library folder itself is listed too.
    if (most != 1 || listed != lib.folders + 1) return 2;

    bench::RatioReporter reporter(
        "BM_FindMarkers/min_time:2.000/real_time", "find LIB -name .velto-id",
        {{"BM_FullScanReadOnly", "read-only scan"}, {"BM_FullScanWithHook", "scan with hook"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
