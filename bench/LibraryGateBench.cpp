// Library gate costs: uncontended admission and end with and without snapshot subscribers,
// eight threads contending for one gate, and a re-entrant entry.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace {

using velto::core::LibraryGate;
using velto::core::LibraryLease;

// One admit and one end per iteration: two published changes. Subscribers read every
// snapshot on their own threads, as observers of the gate do.
void BM_AdmitEnd(benchmark::State& state) {
    const auto subscribers = static_cast<int>(state.range(0));
    auto gate = LibraryGate::create();
    std::vector<velto::base::Task<long>> readers;
    for (int i = 0; i < subscribers; ++i) {
        readers.emplace_back(
            [stream = std::make_shared<LibraryGate::SnapshotSubscription>(gate->snapshots())] {
                long count = 0;
                while (stream->next())
                    ++count;
                return count;
            });
    }
    for (auto _ : state) {
        auto lease = gate->admit("bench");
        lease.end();
    }
    state.SetItemsProcessed(state.iterations());
    gate.reset();  // finishes the streams
    long delivered = 0;
    for (auto& reader : readers)
        delivered += reader.get();
    state.counters["snapshots_delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_AdmitEnd)->Arg(0)->Arg(10)->Iterations(1000000)->Unit(benchmark::kNanosecond);

std::shared_ptr<LibraryGate> sharedGate;

void BM_AdmitEndContended(benchmark::State& state) {
    if (state.thread_index() == 0) sharedGate = LibraryGate::create();
    for (auto _ : state) {
        auto lease = sharedGate->admit("bench");
        lease.end();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) sharedGate.reset();
}
BENCHMARK(BM_AdmitEndContended)
    ->Threads(8)
    ->Iterations(125000)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

// An entry from a task that already holds a lease of the gate: one locked lookup.
void BM_ReentrantEntry(benchmark::State& state) {
    auto gate = LibraryGate::create();
    gate->withEntry("outer", [&] {
        for (auto _ : state) {
            gate->withEntry("inner", [] { benchmark::ClobberMemory(); });
        }
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReentrantEntry)->Iterations(1000000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
