// The journal's disk reads against the plain tools that do the same work, run side by side in
// the same process so both meet the same page cache and load:
//
// - reading a tree's manifest and checking the tree against it, against
//   `find <dir> -type f -exec sha256sum {} +` (10,000 files; 64 MiB by default, 1 GiB with
//   --velto_large_tree);
// - finding the Bubble folders of 100,000 folders by their ".velto-id" marker and reading each
//   marker, against `find <dir> -name .velto-id`.
//
//   VELTO_BENCH_DIR  folder for the benchmark trees (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::seconds;
using velto::bench::writeFile;
using velto::core::JournalItem;
using velto::core::JournalTreeManifest;

velto::storage::FileSystem& disk() {
    return *velto::bench::realFileSystem();
}

fs::path benchFolder() {
    static const fs::path folder = velto::bench::scratchFolder("journal-bench");
    return folder;
}

// The lines a shell command prints; the command's output is read and dropped as it comes.
std::size_t linesOf(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) std::abort();
    std::size_t lines = 0;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        for (std::size_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n';
    }
    if (::pclose(pipe) != 0) std::abort();
    return lines;
}

// 10,000 files in 100 folders, of sizes spread around the mean so that the tree totals
// `mebibytes`; made once per size.
const fs::path& treeOf(std::int64_t files, std::int64_t mebibytes) {
    static std::map<std::pair<std::int64_t, std::int64_t>, fs::path> made;
    auto key = std::pair{files, mebibytes};
    if (auto it = made.find(key); it != made.end()) return it->second;
    const fs::path root = benchFolder() / fmt::format("tree-{}-{}", files, mebibytes);
    fs::create_directories(root);
    const std::size_t mean = static_cast<std::size_t>((mebibytes << 20) / files);
    std::vector<char> content(2 * mean + 1);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::int64_t i = 0; i < files; ++i) {
        const fs::path folder = root / fmt::format("folder-{:03}", i % 100);
        if (i < 100) fs::create_directories(folder);
        // Sizes from half to one and a half times the mean, in a repeating pattern.
        const std::size_t size = mean / 2 + (mean * static_cast<std::size_t>(i % 101)) / 100;
        writeFile(folder / fmt::format("file-{:05}.bin", i), content.data() + i % 4096,
                  std::min(size, content.size() - 4096));
    }
    return made.emplace(key, root).first->second;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// JournalTreeManifest::read followed by check of the same tree, against find + sha256sum.
void BM_ManifestReadAndCheckVsFindSha256sum(benchmark::State& state) {
    const std::int64_t files = state.range(0);
    const fs::path& root = treeOf(files, state.range(1));
    const std::string reference = "find " + quoted(root) + " -type f -exec sha256sum {} +";
    // Both read the tree once before timing, so both meet it in the page cache.
    if (JournalTreeManifest::read(root, disk()).entries.size() !=
            static_cast<std::size_t>(files + 101) ||
        linesOf(reference) != static_cast<std::size_t>(files)) {
        state.SkipWithError("the tree is not what it should be");
        return;
    }
    double read = 0, check = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        JournalTreeManifest manifest = JournalTreeManifest::read(root, disk());
        auto middle = std::chrono::steady_clock::now();
        const bool same = manifest.check(root, false, disk());
        auto checked = std::chrono::steady_clock::now();
        const std::size_t lines = linesOf(reference);
        auto end = std::chrono::steady_clock::now();
        if (!same || lines != static_cast<std::size_t>(files)) {
            state.SkipWithError("the tree did not check");
            break;
        }
        read += seconds(middle - start);
        check += seconds(checked - middle);
        theirs += seconds(end - checked);
        state.SetIterationTime(seconds(checked - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = read / n * 1e3;
    state.counters["check_ms"] = check / n * 1e3;
    state.counters["find_sha256sum_ms"] = theirs / n * 1e3;
    // Above 1: faster than the tools; read and check each hash every byte once, as the
    // tools do once in all.
    state.counters["read_vs_tools"] = theirs / read;
    state.counters["check_vs_tools"] = theirs / check;
    state.counters["read_and_check_vs_tools"] = theirs / (read + check);
}

// 100 Bubble folders of 1,000 Bubble folders each, every one with its marker: 100,100
// folders and markers in all.
const fs::path& bubbleLibrary() {
    static const fs::path root = [] {
        const fs::path library = benchFolder() / "library";
        fs::create_directories(library);
        int n = 0;
        auto mark = [&n](const fs::path& folder) {
            fs::create_directory(folder);
            const std::string marker = velto::base::Uuid::random().lowercaseString() + "\n";
            writeFile(folder / velto::core::BubbleMarker::fileName, marker.data(), marker.size());
            ++n;
        };
        for (int top = 0; top < 100; ++top) {
            const fs::path group = library / fmt::format("group-{:03}", top);
            mark(group);
            for (int i = 0; i < 1000; ++i)
                mark(group / fmt::format("bubble-{:04}", i));
        }
        return library;
    }();
    return root;
}

// Walks every folder below `folder`, reading the marker of each whose listing holds one.
void scan(const JournalItem& folder, std::size_t& found) {
    for (const JournalItem::Child& child : folder.children()) {
        if (child.name == velto::core::BubbleMarker::fileName) {
            if (folder.marker()) ++found;
        } else if (child.type == DT_DIR) {
            scan(folder.child(child), found);
        }
    }
}

// Finding the Bubble folders of a library by their markers, each marker read through its
// folder's descriptor, against find listing the markers.
void BM_MarkerScanVsFind(benchmark::State& state) {
    const fs::path& root = bubbleLibrary();
    const std::size_t expected = 100 * 1001;
    const std::string reference = "find " + quoted(root) + " -name .velto-id";
    std::size_t found = 0;
    scan(JournalItem::at(root, disk()), found);
    if (found != expected || linesOf(reference) != expected) {
        state.SkipWithError("the library is not what it should be");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        found = 0;
        scan(JournalItem::at(root, disk()), found);
        auto middle = std::chrono::steady_clock::now();
        const std::size_t lines = linesOf(reference);
        auto end = std::chrono::steady_clock::now();
        if (found != expected || lines != expected) {
            state.SkipWithError("a marker was missed");
            break;
        }
        ours += seconds(middle - start);
        theirs += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["scan_ms"] = ours / n * 1e3;
    state.counters["find_ms"] = theirs / n * 1e3;
    state.counters["scan_vs_find"] = theirs / ours;
}
BENCHMARK(BM_MarkerScanVsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    // The 1 GiB tree takes a while to make and to read; it runs only when asked for.
    const bool large = velto::bench::takeFlag(argc, argv, "--velto_large_tree");
    auto* manifest = benchmark::RegisterBenchmark("BM_ManifestReadAndCheckVsFindSha256sum",
                                                  BM_ManifestReadAndCheckVsFindSha256sum);
    manifest->Args({10000, 64})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
    if (large) manifest->Args({10000, 1024});

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(benchFolder(), error);
    return 0;
}
