// Library trees at 10k and 100k Bubbles: building a tree with its lookups, replacing one
// leaf after a partial rescan, the first lookup on the new tree, and the JSON cache (some
// 62 MB at 111k Bubbles, about what a real library of that size writes).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <optional>

#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/LibraryCache.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace {

using namespace velto;
using core::Bubble;
using core::BubbleID;
using core::BubbleMeta;
using core::LibraryTree;

const std::filesystem::path kRoot = "/home/user/Library";
const LibraryTree::Date kWhen{std::chrono::microseconds(1'700'000'000'000'000)};

BubbleMeta metaFor(int serial) {
    BubbleMeta meta;
    meta.icon = "star";
    if (serial % 7 == 0) meta.order = {"Bubble 3", "Bubble 1"};
    meta.extra.emplace("sessionID", core::JSONValue::string(base::Uuid::random().uuidString()));
    return meta;
}

Bubble leafAt(const std::string& id, const std::optional<BubbleID>& parent, int depth, int serial,
              const std::string& folder) {
    return Bubble(BubbleID(id), folder, folder, kRoot / id, core::BubbleFormat::bubble,
                  metaFor(serial), std::nullopt, std::nullopt, depth, parent, {}, false,
                  base::Uuid::random(), std::filesystem::path("/store") / std::to_string(serial));
}

// `fanout` children per Bubble, `levels` levels deep.
std::vector<Bubble> build(int roots, int fanout, int levels) {
    int serial = 0;
    std::function<Bubble(const std::string&, std::optional<BubbleID>, int)> make =
        [&](const std::string& id, std::optional<BubbleID> parent, int depth) {
            std::vector<Bubble> kids;
            if (depth + 1 < levels) {
                for (int i = 0; i < fanout; ++i) {
                    kids.push_back(
                        make(id + "/Bubble " + std::to_string(i), BubbleID(id), depth + 1));
                }
            }
            kids = LibraryTree::sorted(std::move(kids), {});
            std::string folder =
                id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
            Bubble leaf = leafAt(id, parent, depth, serial++, folder);
            return leaf.withChildren(std::move(kids), false, core::BubbleFormat::bubble);
        };
    std::vector<Bubble> result;
    for (int r = 0; r < roots; ++r)
        result.push_back(make("Root " + std::to_string(r), std::nullopt, 0));
    return LibraryTree::sorted(std::move(result), {});
}

struct Shape {
    int roots, fanout, levels;
};
// 10 x 10^3 (+ inner nodes) ~ 11k; 10 x 10^4 ~ 111k; wide: 100 roots x 1000 leaves ~ 100k.
Shape shapeFor(int64_t arg) {
    switch (arg) {
        case 0:
            return {10, 10, 4};
        case 1:
            return {10, 10, 5};
        default:
            return {100, 1000, 2};
    }
}

const char* label(int64_t arg) {
    switch (arg) {
        case 0:
            return "11k deep";
        case 1:
            return "111k deep";
        default:
            return "100k wide";
    }
}

std::string deepestLeaf(const LibraryTree& tree) {
    const Bubble* node = &tree.roots()[tree.roots().size() / 2];
    while (node->hasChildren())
        node = &node->children()[node->children().size() / 2];
    return node->id().rawValue();
}

void BM_ConstructWithLookups(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    std::vector<Bubble> roots = build(shape.roots, shape.fanout, shape.levels);
    for (auto _ : state) {
        LibraryTree tree(kRoot, roots, kWhen, {});
        benchmark::DoNotOptimize(tree.allBubbles().size());
    }
    state.SetLabel(fmt::format("{} ({} Bubbles)", label(state.range(0)),
                               LibraryTree(kRoot, roots, kWhen, {}).count()));
}

// A fresh tree (as decoded from the cache or made by a full scan) and its first lookup.
void BM_ConstructThenFirstLookup(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    std::vector<Bubble> roots = build(shape.roots, shape.fanout, shape.levels);
    LibraryTree probe(kRoot, roots, kWhen, {});
    BubbleID id(deepestLeaf(probe));
    for (auto _ : state) {
        LibraryTree tree(kRoot, roots, kWhen, {});
        benchmark::DoNotOptimize(tree.bubble(id));
    }
    state.SetLabel(label(state.range(0)));
}

void BM_ReplaceOneLeaf(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    std::optional<Bubble> old = tree.bubble(BubbleID(deepestLeaf(tree)));
    BubbleMeta meta = old->meta();
    meta.icon = "changed";
    Bubble fresh(old->id(), old->name(), old->folderName(), old->url(), old->format(), meta,
                 std::nullopt, std::nullopt, old->depth(), old->parentID(), {}, false, old->uuid());
    LibraryTree::Replacements replacements{{fresh.id(), fresh}};
    for (auto _ : state) {
        LibraryTree next = tree.replacing(replacements, {}, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(next.count());
    }
    state.SetLabel(label(state.range(0)));
}

void BM_ReplaceOneLeafThenLookup(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    std::string leafID = deepestLeaf(tree);
    std::optional<Bubble> old = tree.bubble(BubbleID(leafID));
    Bubble fresh(old->id(), old->name(), old->folderName(), old->url(), old->format(), old->meta(),
                 std::nullopt, std::nullopt, old->depth(), old->parentID(), {}, true, old->uuid());
    LibraryTree::Replacements replacements{{fresh.id(), fresh}};
    for (auto _ : state) {
        LibraryTree next = tree.replacing(replacements, {}, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(next.bubble(BubbleID(leafID)));
    }
    state.SetLabel(label(state.range(0)));
}

void BM_AddOneLeaf(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    std::optional<Bubble> parent =
        tree.bubble(BubbleID(deepestLeaf(tree))).and_then([&](const Bubble& b) {
            return tree.parent(b.id());
        });
    std::string id = parent->id().rawValue() + "/Bubble 5a";
    Bubble added = leafAt(id, parent->id(), parent->depth() + 1, 1, "Bubble 5a");
    LibraryTree::Replacements replacements{{added.id(), added}};
    for (auto _ : state) {
        LibraryTree next = tree.replacing(replacements, {}, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(next.count());
    }
    state.SetLabel(label(state.range(0)));
}

void BM_LookupByID(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    BubbleID id(deepestLeaf(tree));
    benchmark::DoNotOptimize(tree.bubble(id));
    for (auto _ : state)
        benchmark::DoNotOptimize(tree.bubble(id));
    state.SetLabel(label(state.range(0)));
}

void BM_EncodeCache(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tree.encoded();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.SetLabel(label(state.range(0)));
}

// Each iteration decodes a tree and drops the one before, as a reader that replaces its
// tree does.
void BM_DecodeCache(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    std::string text =
        LibraryTree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {}).encoded();
    for (auto _ : state) {
        LibraryTree tree = LibraryTree::decode(text);
        benchmark::DoNotOptimize(tree.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.SetLabel(label(state.range(0)));
}

// The decoding alone: each tree is dropped outside the timing (at 111k deep, dropping
// takes a good part of what decoding does).
void BM_DecodeCacheWithoutDrop(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    std::string text =
        LibraryTree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {}).encoded();
    for (auto _ : state) {
        std::optional<LibraryTree> tree = LibraryTree::decode(text);
        benchmark::DoNotOptimize(tree->count());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.SetLabel(label(state.range(0)));
}

// What the index's cache costs per write and per launch: the tree encoded and decoded in
// memory, and the same through the cache file (atomic write of a private file, then read).
void BM_CacheEncodeDecode(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    for (auto _ : state) {
        std::string text = tree.encoded();
        LibraryTree back = LibraryTree::decode(text);
        benchmark::DoNotOptimize(back.count());
    }
    state.SetLabel(fmt::format("{} ({} Bubbles)", label(state.range(0)), tree.count()));
}

void BM_CacheWriteRead(benchmark::State& state) {
    Shape shape = shapeFor(state.range(0));
    LibraryTree tree(kRoot, build(shape.roots, shape.fanout, shape.levels), kWhen, {});
    const std::filesystem::path folder = velto::bench::scratchFolder("tree-cache");
    const std::filesystem::path url = folder / "libraries" / "key" / "index.json";
    for (auto _ : state) {
        core::LibraryCache::write(velto::bench::realFileSystem(), tree, url);
        std::optional<LibraryTree> back =
            core::LibraryCache::read(*velto::bench::realFileSystem(), url);
        benchmark::DoNotOptimize(back->count());
    }
    std::filesystem::remove_all(folder);
    state.SetLabel(fmt::format("{} ({} Bubbles)", label(state.range(0)), tree.count()));
}

}  // namespace

BENCHMARK(BM_ConstructWithLookups)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructThenFirstLookup)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceOneLeaf)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceOneLeafThenLookup)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddOneLeaf)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByID)->DenseRange(0, 2)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_EncodeCache)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCache)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCacheWithoutDrop)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CacheEncodeDecode)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheWriteRead)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
