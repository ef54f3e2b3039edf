// Storage primitives against the plain system sequence they wrap.
//
//   VELTO_BENCH_HASH_BYTES  size of the hashed file (default 1 GiB)
//   VELTO_BENCH_DIR         folder for the benchmark files (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::seconds;
using velto::storage::AtomicFile;
using velto::storage::ContentHash;
using velto::storage::Durability;
using velto::storage::StorageEnvironment;

using velto::bench::realFileSystem;

fs::path benchFolder() {
    static const fs::path folder = velto::bench::scratchFolder("bench");
    return folder;
}

size_t hashBytes() {
    const char* text = std::getenv("VELTO_BENCH_HASH_BYTES");
    return text && *text ? std::strtoull(text, nullptr, 10) : (size_t{1} << 30);
}

const fs::path& hashFile() {
    static const fs::path path = [] {
        fs::path file = benchFolder() / "hash.bin";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 + (i >> 9));
        for (size_t left = hashBytes(); left > 0;) {
            size_t n = std::min(left, chunk.size());
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
            left -= n;
        }
        ::close(fd);
        return file;
    }();
    return path;
}

std::string runSha256sum(const fs::path& file) {
    std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) std::abort();
    char buffer[128] = {};
    size_t n = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
}

// ContentHash.sha256File against sha256sum on the same (cached) file, in the same run.
void BM_Sha256FileVsSha256sum(benchmark::State& state) {
    const fs::path& file = hashFile();
    ContentHash::sha256File(*realFileSystem(), file);  // warm the page cache
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string digest = ContentHash::sha256File(*realFileSystem(), file);
        auto middle = std::chrono::steady_clock::now();
        std::string reference = runSha256sum(file);
        auto end = std::chrono::steady_clock::now();
        if (digest != reference) state.SkipWithError("digests differ");
        ours += seconds(middle - start);
        theirs += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    const double bytes = static_cast<double>(hashBytes()) * static_cast<double>(state.iterations());
    state.counters["ours_MiBps"] = bytes / ours / (1 << 20);
    state.counters["sha256sum_MiBps"] = bytes / theirs / (1 << 20);
    state.counters["speed_vs_sha256sum"] = theirs / ours;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Sha256FileVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

const std::string kPage(4096, 'p');

// The bare sequence: staging file, write, sync, rename, folder sync.
void bareWrite(const fs::path& folder, const fs::path& staging, const fs::path& target,
               Durability durability) {
    int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (::write(fd, kPage.data(), kPage.size()) != static_cast<ssize_t>(kPage.size())) {
        std::abort();
    }
    if (durability == Durability::full) ::fsync(fd);
    if (durability == Durability::barrier) ::fdatasync(fd);
    ::close(fd);
    ::rename(staging.c_str(), target.c_str());
    if (durability != Durability::visible) {
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}

// AtomicFile.write of 4 KiB against the bare sequence, alternating in every iteration so
// both meet the same disk and load; the manual time is AtomicFile's.
void BM_AtomicFileWrite4KVsBare(benchmark::State& state) {
    const auto durability = static_cast<Durability>(state.range(0));
    AtomicFile atomic(StorageEnvironment::system(realFileSystem()));
    const fs::path folder = benchFolder();
    const fs::path target = folder / "atomic.json";
    const fs::path bareStaging = folder / ".bare.tmp";
    const fs::path bareTarget = folder / "bare.json";
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        atomic.write(kPage, target, durability);
        auto middle = std::chrono::steady_clock::now();
        bareWrite(folder, bareStaging, bareTarget, durability);
        auto end = std::chrono::steady_clock::now();
        ours += seconds(middle - start);
        bare += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["atomic_us"] = ours / n * 1e6;
    state.counters["bare_us"] = bare / n * 1e6;
    state.counters["atomic_vs_bare"] = ours / bare;
    state.SetLabel(velto::storage::durabilityName(durability));
}
BENCHMARK(BM_AtomicFileWrite4KVsBare)
    ->Arg(static_cast<int>(Durability::full))
    ->Arg(static_cast<int>(Durability::barrier))
    ->Arg(static_cast<int>(Durability::visible))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(benchFolder(), error);
    return 0;
}
