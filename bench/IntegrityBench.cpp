// The integrity baselines against plain SHA-256 passes over the same files.
//
//   BM_BootstrapVsSha256sum   bootstrap of 1,000 Bubbles (five protected files each) against
//                             one `sha256sum` over the same 5,000 files, side by side in each
//                             iteration; a probe thread measures how long it waits for the
//                             process-wide integrity lock, which bounds how long it is held.
//   BM_AcceptVsSha256         acceptance of a freshly written file of the given size against
//                             one SHA-256 pass over it (ContentHash::sha256File).
// Each runs with real device flushes (arg 1) and with flushes recorded only (arg 0), which
// shows what the work costs apart from the device.
//
//   VELTO_BENCH_DIR           folder for the benchmark files (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace {

namespace fs = std::filesystem;
using velto::base::Uuid;
using velto::bench::seconds;
using velto::core::InternalIntegrity;
using velto::core::LibraryGate;
using velto::core::StoreLayout;
using velto::storage::StorageEnvironment;
using Clock = std::chrono::steady_clock;

// Accepts every flush request without making one.
class NoFlushes final : public velto::storage::SyncRecorder {
public:
    velto::storage::SyncAnswer requested(const fs::path&,
                                         const velto::storage::SyncRequest&) override {
        return velto::storage::SyncAnswer::dedicated;
    }
};

StorageEnvironment environment(bool flushes) {
    return flushes ? StorageEnvironment::system(velto::bench::realFileSystem())
                   : StorageEnvironment::system(
                         velto::bench::realFileSystem(),
                         StorageEnvironment::SyncPolicy::recordOnly(std::make_shared<NoFlushes>()));
}

std::string content(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>('a' + x % 26);
    }
    return bytes;
}

struct Library {
    fs::path root = velto::bench::scratchFolder("integrity");
    StoreLayout layout{root / "pkg" / "bubbles"};
    fs::path list = root / "files.txt";

    explicit Library(int bubbles) {
        fs::create_directories(layout.bubbles());
        std::string names;
        for (int i = 0; i < bubbles; ++i) {
            const Uuid uuid = Uuid::random();
            const std::pair<std::string, std::size_t> files[] = {{"skill.md", 2048},
                                                                 {"meta.json", 512},
                                                                 {"run.sh", 256},
                                                                 {"模板/t.md", 4096},
                                                                 {"提示词·脚本/p.md", 1024}};
            std::uint64_t seed = static_cast<std::uint64_t>(i) * 8;
            for (const auto& [relative, size] : files) {
                const fs::path file = layout.file(uuid, relative);
                fs::create_directories(file.parent_path());
                velto::bench::writeFile(file, content(size, ++seed));
                names += file.native() + "\n";
            }
        }
        velto::bench::writeFile(list, names);
    }
    ~Library() {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

void runSha256sumOver(const fs::path& list) {
    const std::string command = "xargs -d '\\n' -a '" + list.native() + "' sha256sum > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
}

// Waits for the integrity lock again and again while `running`, keeping the longest wait and
// their sum.
class LockProbe {
public:
    LockProbe()
        : thread_([this] {
              while (running_) {
                  const auto start = Clock::now();
                  { std::lock_guard held(InternalIntegrity::lock()); }
                  const double waited = seconds(Clock::now() - start);
                  longest_ = std::max(longest_.load(), waited);
                  total_ = total_.load() + waited;
                  std::this_thread::sleep_for(std::chrono::microseconds(50));
              }
          }) {}
    ~LockProbe() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    double longest() const { return longest_; }
    double total() const { return total_; }

private:
    std::atomic<bool> running_{true};
    std::atomic<double> longest_{0};
    std::atomic<double> total_{0};
    std::thread thread_;
};

void BM_BootstrapVsSha256sum(benchmark::State& state) {
    const bool flushes = state.range(0) != 0;
    Library library(1000);
    const InternalIntegrity integrity(library.layout, LibraryGate::create(), environment(flushes));
    runSha256sumOver(library.list);  // warm the page cache
    double ours = 0, theirs = 0, longest = 0, waited = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(library.layout.package() / "integrity");
        state.ResumeTiming();
        LockProbe probe;
        const auto start = Clock::now();
        integrity.bootstrap();
        const auto middle = Clock::now();
        probe.stop();
        runSha256sumOver(library.list);
        const auto end = Clock::now();
        ours += seconds(middle - start);
        theirs += seconds(end - middle);
        longest = std::max(longest, probe.longest());
        waited += probe.total();
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bootstrap_s"] = ours / n;
    state.counters["sha256sum_s"] = theirs / n;
    state.counters["bootstrap_vs_sha256sum"] = ours / theirs;
    state.counters["lock_longest_wait_ms"] = longest * 1e3;
    state.counters["lock_wait_share"] = waited / ours;
    state.SetLabel(flushes ? "flushes" : "no flushes");
}
BENCHMARK(BM_BootstrapVsSha256sum)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_AcceptVsSha256(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool flushes = state.range(1) != 0;
    Library library(0);
    const InternalIntegrity integrity(library.layout, LibraryGate::create(), environment(flushes));
    const Uuid uuid = Uuid::random();
    const fs::path file = library.layout.file(uuid, "模板/big.md");
    fs::create_directories(file.parent_path());
    std::vector<std::string> versions;
    for (std::uint64_t i = 0; i < 4; ++i)
        versions.push_back(content(size, 1000 + i));
    double ours = 0, theirs = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new content each time, as after a write of the application.
        std::string bytes = versions[round % versions.size()];
        bytes[0] = static_cast<char>('A' + round % 26);
        bytes[1] = static_cast<char>('A' + round / 26 % 26);
        ++round;
        velto::bench::writeFile(file, bytes);
        state.ResumeTiming();
        const auto start = Clock::now();
        integrity.accept(file, std::nullopt);
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(
            velto::storage::ContentHash::sha256File(*velto::bench::realFileSystem(), file));
        const auto end = Clock::now();
        ours += seconds(middle - start);
        theirs += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["accept_ms"] = ours / n * 1e3;
    state.counters["sha256_ms"] = theirs / n * 1e3;
    state.counters["accept_vs_sha256"] = ours / theirs;
    state.SetLabel(flushes ? "flushes" : "no flushes");
}
BENCHMARK(BM_AcceptVsSha256)
    ->ArgsProduct({{1 << 16, 1 << 20, 64 << 20}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
