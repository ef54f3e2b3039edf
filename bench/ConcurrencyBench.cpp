// Costs of the concurrency primitives: a serial-queue round trip (submit, then wait for the
// result), pipelined serial-queue jobs, broadcasting to ten subscribers (blocking readers on
// their own threads, and inline callbacks), task-local binding and task start-up.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace {

using namespace velto::base;

// One job per iteration, awaited before the next is submitted: the latency of handing work
// to an actor and getting the answer back.
void BM_SerialQueueRoundTrip(benchmark::State& state) {
    SerialQueue queue("bench");
    int value = 0;
    for (auto _ : state) {
        value = queue.submit([value] { return value + 1; }).get();
    }
    benchmark::DoNotOptimize(value);
    state.counters["jobs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerialQueueRoundTrip)->UseRealTime();

// 1000 jobs submitted back to back, then the last one awaited: queue throughput.
void BM_SerialQueuePipelined(benchmark::State& state) {
    constexpr int kJobs = 1000;
    SerialQueue queue("bench");
    long sum = 0;
    for (auto _ : state) {
        Future<long> last;
        for (int i = 0; i < kJobs; ++i)
            last = queue.submit([&sum, i] { return sum += i; });
        benchmark::DoNotOptimize(last.get());
    }
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kJobs,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerialQueuePipelined)->UseRealTime();

// Ten subscribers reading with blocking next() on their own tasks; each iteration streams
// 10,000 values through a fresh stream and waits until every reader has seen the end.
template <class Value, class Make>
void fanOutToReaders(benchmark::State& state, Make make) {
    constexpr int kSubscribers = 10;
    constexpr int kItems = 10'000;
    for (auto _ : state) {
        AsyncStream<Value> stream;
        std::vector<Task<long>> readers;
        for (int s = 0; s < kSubscribers; ++s) {
            readers.emplace_back(
                [subscription = std::make_shared<typename AsyncStream<Value>::Subscription>(
                     stream.subscribe())] {
                    long count = 0;
                    while (subscription->next())
                        ++count;
                    return count;
                });
        }
        for (int i = 0; i < kItems; ++i)
            stream.yield(make(i));
        stream.finish();
        long delivered = 0;
        for (auto& reader : readers)
            delivered += reader.get();
        if (delivered != static_cast<long>(kSubscribers) * kItems)
            state.SkipWithError("lost values");
    }
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                                                   benchmark::Counter::kIsRate);
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kItems * kSubscribers,
                           benchmark::Counter::kIsRate);
}

void BM_AsyncStreamFanOut10Int(benchmark::State& state) {
    fanOutToReaders<int>(state, [](int i) { return i; });
}
BENCHMARK(BM_AsyncStreamFanOut10Int)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 1 KiB value copied to every subscriber, against the same value shared by pointer.
void BM_AsyncStreamFanOut10String1K(benchmark::State& state) {
    const std::string payload(1024, 'x');
    fanOutToReaders<std::string>(state, [&](int) { return payload; });
}
BENCHMARK(BM_AsyncStreamFanOut10String1K)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsyncStreamFanOut10SharedString1K(benchmark::State& state) {
    const std::string payload(1024, 'x');
    fanOutToReaders<std::shared_ptr<const std::string>>(
        state, [&](int) { return std::make_shared<const std::string>(payload); });
}
BENCHMARK(BM_AsyncStreamFanOut10SharedString1K)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten callback subscribers on the inline executor: the producer's own cost of a broadcast.
void BM_AsyncStreamFanOut10InlineCallbacks(benchmark::State& state) {
    AsyncStream<int> stream;
    long received = 0;
    std::vector<AsyncStream<int>::Subscription> subscriptions;
    for (int s = 0; s < 10; ++s) {
        subscriptions.push_back(
            stream.subscribe(InlineExecutor::shared(), [&received](int v) { received += v; }));
    }
    int i = 0;
    for (auto _ : state)
        stream.yield(i++);
    benchmark::DoNotOptimize(received);
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncStreamFanOut10InlineCallbacks);

const TaskLocal<std::shared_ptr<int>> boundLease{nullptr};

void BM_TaskLocalWithValueAndGet(benchmark::State& state) {
    auto value = std::make_shared<int>(1);
    for (auto _ : state) {
        boundLease.withValue(value, [] { benchmark::DoNotOptimize(boundLease.get()); });
    }
}
BENCHMARK(BM_TaskLocalWithValueAndGet);

void BM_TaskStartAndGet(benchmark::State& state) {
    for (auto _ : state) {
        Task task([] { return 1; });
        benchmark::DoNotOptimize(task.get());
    }
}
BENCHMARK(BM_TaskStartAndGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
