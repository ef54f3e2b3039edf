// The full rescan of a path-reference index over an unchanged library of 10k documents of
// 1 KB (100 Bubbles of 100), every document already indexed, so that each one is passed
// over by its fingerprint without being read, against `find <root> -newer <stamp>` over the
// same tree (the least walk that still looks at every entry's status), its output
// discarded. The ratio is printed at the end. Without `find` on the PATH the peer is
// skipped.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kBubbles = 100;
constexpr int kFilesPerBubble = 100;
constexpr std::size_t kFileSize = 1024;

fs::path gScratch;
fs::path gLibrary;
std::unique_ptr<core::PathReferenceIndex> gIndex;
std::unique_ptr<core::LibraryTree> gTree;

void makeLibrary() {
    gScratch = bench::scratchFolder("rescan");
    gLibrary = gScratch / "Lib";
    fs::create_directories(gScratch / "pkg" / "bubbles");
    std::vector<core::Bubble> roots;
    for (int b = 0; b < kBubbles; ++b) {
        const std::string name = fmt::format("Bubble{}", b);
        const fs::path folder = gLibrary / name / "docs";
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerBubble; ++i) {
            std::string text;
            while (text.size() < kFileSize) {
                text += fmt::format("See {}/Bubble{}/docs/note-{}.md and ./note-{}.md\n",
                                    gLibrary.native(), (b + 1) % kBubbles, i, i + 1);
            }
            text.resize(kFileSize, '\n');
            bench::writeFile(folder / fmt::format("note-{}.md", i), text.data(), text.size());
        }
        roots.emplace_back(core::BubbleID(name), name, name, gLibrary / name,
                           core::BubbleFormat::bubble, core::BubbleMeta{}, std::nullopt,
                           std::nullopt, 0, std::nullopt, std::vector<core::Bubble>{}, false,
                           base::Uuid::random());
    }
    gTree = std::make_unique<core::LibraryTree>(gLibrary, std::move(roots),
                                                core::LibraryTree::Date(std::chrono::seconds(1)),
                                                std::vector<core::LibraryWarning>{});
    auto environment = storage::StorageEnvironment::system(bench::realFileSystem());
    gIndex = std::make_unique<core::PathReferenceIndex>(
        storage::LibraryRoot::open(bench::realFileSystem(), gLibrary),
        core::StoreFiles::open(core::StoreLayout{gScratch / "pkg" / "bubbles"}, environment),
        environment, core::LibraryGate::create());
    gIndex->reconcile(*gTree);
    if (gIndex->snapshot().files.size() != kBubbles * kFilesPerBubble) std::abort();
    bench::writeFile(gScratch / "stamp", "", 0);
}

void BM_UnchangedRescan(benchmark::State& state) {
    const std::int64_t read = gIndex->scannedFiles;
    for (auto _ : state)
        gIndex->reconcile(*gTree);
    // Not one document was read again.
    if (gIndex->scannedFiles != read) state.SkipWithError("documents were read again");
    state.counters["files"] = static_cast<double>(gIndex->snapshot().files.size());
}
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FindNewerPeer(benchmark::State& state) {
    const std::vector<std::string> arguments{"find", gLibrary.native(), "-newer",
                                             (gScratch / "stamp").native()};
    for (auto _ : state) {
        if (!velto::bench::runPeer(arguments)) {
            state.SkipWithError("find is not available");
            return;
        }
    }
}
BENCHMARK(BM_FindNewerPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    makeLibrary();
    benchmark::Initialize(&argc, argv);
    velto::bench::RatioReporter reporter(
        "BM_FindNewerPeer/iterations:5/real_time", "find -newer",
        {{"BM_UnchangedRescan/iterations:5/real_time", "unchanged rescan"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    gIndex.reset();
    std::error_code ignored;
    fs::remove_all(gScratch, ignored);
    return 0;
}
