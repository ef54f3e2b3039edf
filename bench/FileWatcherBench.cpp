// The file watcher at scale.
//
// - Polling walk: one snapshot of a library of 100k entries (1,000 folders of 99 files),
//   against `find <library> | wc -l` over the same folder ("find_ms" counter).
// - Event burst: 50k files written into one Bubble (50 folders of 1,000) while the watcher
//   runs; the time from the first write to the last file's event reaching the handler, the
//   time from the last write to it ("tail_ms"), the number of batches and the events
//   handed over.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoCore/Index/FileEventSnapshot.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"

namespace {

using namespace velto;
namespace fs = std::filesystem;

fs::path gScratch;

const fs::path& pollingLibrary() {
    static const fs::path library = [] {
        fs::path root = gScratch / "polling";
        for (int folder = 0; folder < 1000; ++folder) {
            fs::path dir =
                root / ("Bubble " + std::to_string(folder / 10)) / std::to_string(folder);
            fs::create_directories(dir);
            for (int file = 0; file < 99; ++file)
                bench::writeFile(dir / ("note " + std::to_string(file) + ".md"), "x", 1);
        }
        return root;
    }();
    return library;
}

double findMilliseconds(const fs::path& library) {
    const std::string command = "find '" + library.native() + "' | wc -l > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return bench::seconds(std::chrono::steady_clock::now() - start) * 1000;
}

void BM_PollingWalk100k(benchmark::State& state) {
    const fs::path& library = pollingLibrary();
    std::size_t entries = 0;
    for (auto _ : state) {
        core::FileEventSnapshot snapshot(*bench::realFileSystem(), library, {});
        entries = snapshot.entries().size();
    }
    state.counters["entries"] = static_cast<double>(entries);
    double find = 0;
    for (int i = 0; i < 3; ++i)
        find += findMilliseconds(library);
    state.counters["find_ms"] = find / 3;
}
BENCHMARK(BM_PollingWalk100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EventBurst50k(benchmark::State& state) {
    int run = 0;
    double batchesTotal = 0;
    double eventsTotal = 0;
    double tailTotal = 0;
    for (auto _ : state) {
        const fs::path library = gScratch / ("burst" + std::to_string(run++));
        fs::create_directories(library / "Bubble");
        std::mutex mutex;
        std::condition_variable done;
        std::size_t batches = 0;
        std::size_t events = 0;
        std::unordered_set<std::string> seen;
        const std::string last = (library / "Bubble/49/file 999.txt").native();
        bool lastSeen = false;
        core::FileEventWatcher watcher(
            library, {}, [](std::exception_ptr) {},
            [&](std::vector<core::LibraryFileEvent> batch) {
                std::lock_guard lock(mutex);
                ++batches;
                events += batch.size();
                for (const auto& e : batch) {
                    if (e.url.native() == last) lastSeen = true;
                }
                done.notify_all();
            },
            bench::realFileSystem(), base::ContinuousClock::shared());
        const auto start = std::chrono::steady_clock::now();
        for (int folder = 0; folder < 50; ++folder) {
            fs::path dir = library / "Bubble" / std::to_string(folder);
            fs::create_directory(dir);
            for (int file = 0; file < 1000; ++file)
                bench::writeFile(dir / ("file " + std::to_string(file) + ".txt"), "x", 1);
        }
        const auto written = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return lastSeen; })) {
            state.SkipWithError("the last file was never reported");
        }
        state.SetIterationTime(bench::seconds(std::chrono::steady_clock::now() - start));
        tailTotal += bench::seconds(std::chrono::steady_clock::now() - written) * 1000;
        batchesTotal += static_cast<double>(batches);
        eventsTotal += static_cast<double>(events);
        lock.unlock();
        watcher.stop();
        fs::remove_all(library);
    }
    state.counters["batches"] = batchesTotal / static_cast<double>(state.iterations());
    state.counters["events"] = eventsTotal / static_cast<double>(state.iterations());
    // From the last write to its event.
    state.counters["tail_ms"] = tailTotal / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EventBurst50k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    gScratch = bench::scratchFolder("watcher");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(gScratch, ignored);
    return 0;
}
