// The file lister's walks over a tree of 100k files (10 top folders x 100 sub-folders x 100
// files, 1% of them named "...report..."), against `find -name` run as a child process on
// the same tree in the same run. The tree is made once under $TMPDIR and removed at exit.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Files/FileLister.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto::core::FileLister;
namespace storage = velto::storage;

fs::path gRoot;
constexpr int kTop = 10;
constexpr int kSub = 100;
constexpr int kFiles = 100;

void makeTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velto-lister-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    gRoot = pattern;
    int serial = 0;
    for (int t = 0; t < kTop; ++t) {
        for (int s = 0; s < kSub; ++s) {
            const fs::path folder = gRoot / fmt::format("Area {}", t) / fmt::format("Topic {}", s);
            fs::create_directories(folder);
            for (int f = 0; f < kFiles; ++f, ++serial) {
                const std::string name = serial % 100 == 7
                                             ? fmt::format("Q{} Report {}.pdf", serial % 4, serial)
                                             : fmt::format("note-{}.md", serial);
                std::ofstream(folder / name) << serial;
            }
        }
    }
}

void BM_ListerSearch(benchmark::State& state) {
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    std::size_t found = 0;
    for (auto _ : state) {
        auto entries = lister.search("report", gRoot, 100000);
        found = entries.size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ListerSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindName(benchmark::State& state) {
    for (auto _ : state) {
        if (velto::bench::runPeer({"find", gRoot.native(), "-name", "*report*"}) != 0) std::abort();
    }
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindIname(benchmark::State& state) {
    for (auto _ : state) {
        if (velto::bench::runPeer({"find", gRoot.native(), "-iname", "*report*"}) != 0)
            std::abort();
    }
}
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListerSearchNoMatch(benchmark::State& state) {
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    for (auto _ : state)
        benchmark::DoNotOptimize(lister.search("zzzz", gRoot, 100));
}
BENCHMARK(BM_ListerSearchNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListerRecent(benchmark::State& state) {
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    for (auto _ : state)
        benchmark::DoNotOptimize(lister.recent(gRoot, 50));
}
BENCHMARK(BM_ListerRecent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListerOutputs(benchmark::State& state) {
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    const FileLister::Date since = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() + std::chrono::hours(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(lister.outputs(gRoot, since));
}
BENCHMARK(BM_ListerOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListerListDepth2(benchmark::State& state) {
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    for (auto _ : state)
        benchmark::DoNotOptimize(lister.list(gRoot, 2));
}
BENCHMARK(BM_ListerListDepth2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    makeTree();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(gRoot, ignored);
    return 0;
}
