// Recording diagnostic events: a burst of 1,000 from several threads, and events written one
// at a time into a full file (each a whole read and rewrite). Redacting a 1 MB body.
//
//   VELTO_BENCH_DIR  folder for the benchmark files (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticRedactor.hpp"

namespace {

namespace fs = std::filesystem;
using velto::core::DiagnosticArea;
using velto::core::DiagnosticCode;
using velto::core::DiagnosticEvents;
using velto::storage::StorageEnvironment;

constexpr int kBurst = 1000;

fs::path benchFolder() {
    static const fs::path folder = velto::bench::scratchFolder("diagnostics");
    return folder;
}

std::shared_ptr<DiagnosticEvents> makeEvents(const std::string& name) {
    const fs::path logs = benchFolder() / name;
    fs::remove_all(logs);
    return std::make_shared<DiagnosticEvents>(
        logs, StorageEnvironment::system(velto::bench::realFileSystem()));
}

// From the first record to the last event on disk, the file full at the end.
void BM_DiagnosticBurst(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto events = makeEvents("burst-" + std::to_string(round++));
        state.ResumeTiming();
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = t; i < kBurst; i += threads) {
                    events->record(DiagnosticCode("turn", "burst" + std::to_string(i)));
                }
            });
        }
        for (auto& producer : producers)
            producer.join();
        events->flush();
        state.PauseTiming();
        if (events->snapshot().size() != 200) state.SkipWithError("the file does not hold 200");
        events.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DiagnosticBurst)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each event waited for: one read, decode of 200 lines, encode and atomic replace apiece.
void BM_DiagnosticOneAtATime(benchmark::State& state) {
    auto events = makeEvents("single");
    const std::runtime_error failure("x");
    for (int i = 0; i < 200; ++i)
        events->record(failure, DiagnosticArea::storage);
    events->flush();
    for (auto _ : state) {
        events->recordAndWait(failure, DiagnosticArea::storage);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticOneAtATime)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A megabyte without "@": address characters only (the worst case of the mailbox rule), and
// a log-like text with paths, codes and a few credentials.
void BM_RedactMegabyte(benchmark::State& state) {
    std::string body;
    if (state.range(0) == 0) {
        body.assign(std::size_t{1} << 20, 'a');
        for (std::size_t i = 31; i < body.size(); i += 32)
            body[i] = '.';
    } else {
        const std::string line =
            "2026-03-01T08:15:30Z storage NSPOSIXErrorDomain#28 /home/u/Library/a b.txt "
            "token=abc123 https://example.com/x/y counts 3\n";
        while (body.size() < (std::size_t{1} << 20))
            body += line;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(velto::core::DiagnosticRedactor::redact(body, "/home/u"));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_RedactMegabyte)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
