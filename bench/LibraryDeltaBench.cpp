// The difference between two library trees of some 11k Bubbles: the first publication
// (everything inserted), one leaf changed by a partial rescan (the trees share every other
// node), and the same change between trees that share nothing (decoded from the cache, so
// every Bubble is compared). The aim is well under 10 ms each.

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/LibraryDelta.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace {

using namespace velto;
using core::Bubble;
using core::BubbleID;
using core::BubbleMeta;
using core::LibraryDelta;
using core::LibraryTree;

const std::filesystem::path kRoot = "/home/user/Library";
const LibraryTree::Date kWhen{std::chrono::microseconds(1'700'000'000'000'000)};

// `roots` roots with `fanout` children per Bubble, `levels` levels deep.
LibraryTree build(int roots, int fanout, int levels) {
    std::function<Bubble(const std::string&, std::optional<BubbleID>, int)> make =
        [&](const std::string& id, std::optional<BubbleID> parent, int depth) {
            std::vector<Bubble> kids;
            if (depth + 1 < levels) {
                for (int i = 0; i < fanout; ++i)
                    kids.push_back(
                        make(id + "/Bubble " + std::to_string(i), BubbleID(id), depth + 1));
            }
            std::string folder =
                id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
            return Bubble(BubbleID(id), folder, folder, kRoot / id, core::BubbleFormat::bubble,
                          BubbleMeta(), std::nullopt, std::nullopt, depth, parent, std::move(kids),
                          false, base::Uuid::random());
        };
    std::vector<Bubble> top;
    for (int r = 0; r < roots; ++r)
        top.push_back(make("Root " + std::to_string(r), std::nullopt, 0));
    return LibraryTree(kRoot, std::move(top), kWhen, {});
}

const LibraryTree& before() {
    static const LibraryTree tree = build(10, 10, 4);
    return tree;
}

LibraryTree withOneLeafChanged(const LibraryTree& tree) {
    const std::string id = "Root 4/Bubble 3/Bubble 7/Bubble 2";
    Bubble leaf = *tree.bubble(BubbleID(id));
    BubbleMeta meta;
    meta.icon = "star";
    Bubble changed(leaf.id(), leaf.name(), leaf.folderName(), leaf.url(), leaf.format(), meta,
                   std::nullopt, std::nullopt, leaf.depth(), leaf.parentID(), {}, false,
                   leaf.uuid());
    return tree.replacing({{leaf.id(), changed}}, {}, std::nullopt, std::nullopt);
}

void BM_DeltaFirstPublication(benchmark::State& state) {
    const LibraryTree& tree = before();
    for (auto _ : state) {
        LibraryDelta delta(nullptr, tree);
        benchmark::DoNotOptimize(delta.inserted().size());
    }
    state.counters["bubbles"] = static_cast<double>(tree.count());
}
BENCHMARK(BM_DeltaFirstPublication)->Unit(benchmark::kMillisecond);

void BM_DeltaOneLeafShared(benchmark::State& state) {
    const LibraryTree& tree = before();
    for (auto _ : state) {
        state.PauseTiming();
        LibraryTree after = withOneLeafChanged(tree);
        state.ResumeTiming();
        LibraryDelta delta(&tree, after);
        if (delta.metaChanged().size() != 1) state.SkipWithError("wrong delta");
    }
}
BENCHMARK(BM_DeltaOneLeafShared)->Unit(benchmark::kMillisecond);

void BM_DeltaOneLeafUnshared(benchmark::State& state) {
    const LibraryTree& tree = before();
    const LibraryTree after = LibraryTree::decode(withOneLeafChanged(tree).encoded());
    for (auto _ : state) {
        LibraryDelta delta(&tree, after);
        if (delta.metaChanged().size() != 1) state.SkipWithError("wrong delta");
    }
}
BENCHMARK(BM_DeltaOneLeafUnshared)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
