// Reading one changed Bubble of a library again against reading the whole library, and
// against `find` listing the same Bubble folder as its peer. The library has 1,000 top-level
// Bubbles per 2,000 Bubbles, each with one child Bubble and eight plain folders (10,000
// folders for 2,000 Bubbles), a marker in every Bubble and a few files in every folder; it
// is made once per size, outside the timing. The refresh is run on the tree the previous
// refresh gave, as a library index does, with one top-level Bubble named as changed. Sizes
// of 2,000 and 8,000 Bubbles show that the refresh does not grow with the library. The
// ratios of the means are printed after the run.
//
//   VELTO_BENCH_DIR  folder for the libraries (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "BenchSupport.hpp"
#include "BenchNoIntegrity.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto::core;

using velto::bench::NoIntegrity;

fs::path made;

struct Library {
    fs::path root;
    StoreLayout layout;
    fs::path changed;
};

void marker(const fs::path& folder) {
    velto::bench::writeFile(folder / ".velto-id", BubbleMarker::text(velto::base::Uuid::random()));
}

const Library& library(int bubbles) {
    static std::map<int, Library> libraries;
    if (const auto found = libraries.find(bubbles); found != libraries.end()) return found->second;
    if (made.empty()) made = velto::bench::scratchFolder("rescan-bench");
    Library lib;
    lib.root = made / ("library-" + std::to_string(bubbles));
    lib.layout = StoreLayout{made / ("pkg-" + std::to_string(bubbles)) / "bubbles"};
    fs::create_directories(lib.layout.internalRoot);
    const int tops = bubbles / 2;
    for (int i = 0; i < tops; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Top %05d", i);
        const fs::path top = lib.root / name;
        for (const char* plain : {"docs/a", "assets/b", "child/notes/c", "misc/d"})
            fs::create_directories(top / plain);
        marker(top);
        marker(top / "child");
        for (const char* file : {"docs/plan.md", "docs/a/x.txt", "assets/b/y.png",
                                 "child/notes/c/z.md", "misc/d/w.txt", "misc/readme.md"}) {
            velto::bench::writeFile(top / file, "content\n");
        }
    }
    lib.changed = lib.root / "Top 00500";
    return libraries.emplace(bubbles, std::move(lib)).first->second;
}

FolderScanner scanner(const Library& lib) {
    const auto environment =
        velto::storage::StorageEnvironment::system(velto::bench::realFileSystem());
    return FolderScanner(lib.root, 3, nullptr, {},
                         BubbleStorage::open(lib.layout, velto::storage::AtomicFile(environment),
                                             std::make_shared<NoIntegrity>()),
                         std::make_shared<StoreCounters>(), environment);
}

// Mean seconds of one iteration, by benchmark and size.
std::map<std::string, double> means;

template <class Body>
void timed(benchmark::State& state, const std::string& name, Body&& body) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        total += velto::bench::seconds(std::chrono::steady_clock::now() - start);
    }
    means[name + "/" + std::to_string(state.range(0))] =
        total / static_cast<double>(state.iterations());
}

void BM_RefreshOneBubble(benchmark::State& state) {
    const Library& lib = library(static_cast<int>(state.range(0)));
    LibraryTree tree = scanner(lib).readTree();
    const std::set<fs::path> subtrees{lib.changed};
    timed(state, "refresh", [&] {
        tree = scanner(lib).refresh(tree, subtrees, {}, {}, false, false);
        benchmark::DoNotOptimize(tree);
    });
    state.counters["bubbles"] = static_cast<double>(tree.count());
}
BENCHMARK(BM_RefreshOneBubble)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FullScan(benchmark::State& state) {
    const Library& lib = library(static_cast<int>(state.range(0)));
    timed(state, "full", [&] {
        LibraryTree tree = scanner(lib).readTree();
        benchmark::DoNotOptimize(tree);
    });
}
BENCHMARK(BM_FullScan)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: `find` listing the changed Bubble's folder, a child process per run.
void BM_FindOneBubble(benchmark::State& state) {
    const Library& lib = library(static_cast<int>(state.range(0)));
    const std::string command = "find '" + lib.changed.string() + "' > /dev/null";
    timed(state, "find", [&] {
        if (std::system(command.c_str()) != 0) std::abort();
    });
}
BENCHMARK(BM_FindOneBubble)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto ratio = [](const char* label, const std::string& a, const std::string& b) {
        if (means.contains(a) && means.contains(b) && means[b] > 0) {
            std::cout << label << ": " << means[a] / means[b] << "\n";
        }
    };
    ratio("refresh / find (2000 Bubbles)", "refresh/2000", "find/2000");
    ratio("full scan / refresh (2000 Bubbles)", "full/2000", "refresh/2000");
    ratio("refresh 8000 / refresh 2000 Bubbles", "refresh/8000", "refresh/2000");
    ratio("full scan 8000 / full scan 2000 Bubbles", "full/8000", "full/2000");
    if (!made.empty()) fs::remove_all(made);
    return 0;
}
