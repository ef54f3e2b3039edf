// The journal's tree copy and tree removal against the plain tools that do the same work
// durably, run side by side in the same process so both meet the same page cache and load:
//
// - `StepRunner::runTree` of a copyTree step (every file through its temporary, synced with
//   its folder, checked against the manifest at the end) against `cp -a <src> <dst> && sync`;
// - `StepRunner::runTree` of a removeTree step (every file hashed before it goes, every
//   removal followed by a sync of its folder) against `rm -rf <dir> && sync`.
//
// 1,000 files in 10 folders (16 MiB) by default; 10,000 files in 100 folders (160 MiB) as
// well with --velto_large_tree. Syncs are real unless VELTO_JOURNAL_SYNC=0 is set.
//
// Large files go another way: a tree of 8 files of 64 MiB (4 of 512 MiB as well with
// --velto_large_tree) is copied from the disk into a folder of /dev/shm, where the copy
// cannot be a clone and every byte crosses file systems, against `cp -a` + `sync` of the
// same tree there.
//
//   VELTO_BENCH_DIR  folder for the benchmark trees (default $TMPDIR or /tmp)
//   VELTO_SHM_DIR    memory file system for the large copies (default /dev/shm)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::seconds;
using velto::bench::writeFile;
using velto::core::JournalOperation;
using velto::core::JournalTreeManifest;
using velto::core::StepRunner;

const std::shared_ptr<velto::storage::FileSystem>& disk() {
    return velto::bench::realFileSystem();
}

fs::path benchFolder() {
    static const fs::path folder = velto::bench::scratchFolder("copy-bench");
    return folder;
}

fs::path library() {
    return benchFolder() / "library";
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// `files` files of 8 to 24 KiB (16 KiB on average), 100 to a folder; made once per size.
const fs::path& treeOf(std::int64_t files) {
    static std::map<std::int64_t, fs::path> made;
    if (auto it = made.find(files); it != made.end()) return it->second;
    const fs::path root = library() / fmt::format("tree-{}", files);
    constexpr std::size_t mean = 16 << 10;
    std::vector<char> content(2 * mean + 4096);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::int64_t i = 0; i < files; ++i) {
        const fs::path folder = root / fmt::format("folder-{:03}", i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        const std::size_t size = mean / 2 + (mean * static_cast<std::size_t>(i % 101)) / 100;
        writeFile(folder / fmt::format("file-{:05}.bin", i), content.data() + i % 4096, size);
    }
    shell("sync");
    return made.emplace(files, root).first->second;
}

// `files` files of `mebibytes` MiB each at the top of one tree; made once per shape.
const fs::path& largeTreeOf(std::int64_t files, std::int64_t mebibytes) {
    static std::map<std::pair<std::int64_t, std::int64_t>, fs::path> made;
    if (auto it = made.find({files, mebibytes}); it != made.end()) return it->second;
    const fs::path root = library() / fmt::format("large-{}x{}", files, mebibytes);
    fs::create_directories(root);
    constexpr std::size_t piece = 1 << 20;
    std::vector<char> content(piece + 4096);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::int64_t i = 0; i < files; ++i) {
        const fs::path file = root / fmt::format("file-{:02}.bin", i);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        for (std::int64_t m = 0; m < mebibytes; ++m) {
            const char* bytes = content.data() + (i * 7 + m) % 4096;
            if (::write(fd, bytes, piece) != static_cast<ssize_t>(piece)) std::abort();
        }
        ::close(fd);
    }
    shell("sync");
    return made.emplace(std::pair{files, mebibytes}, root).first->second;
}

// A folder of its own on the memory file system, removed at the end.
fs::path memoryFolder() {
    static const fs::path folder = [] {
        const char* base = std::getenv("VELTO_SHM_DIR");
        std::string pattern =
            std::string(base && *base ? base : "/dev/shm") + "/velto-copy-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// A runner of the library, as the journal makes one for a record run; with `memory`, one
// of a record whose access roots hold the memory folder.
StepRunner& runner(bool memory = false) {
    static StepRunner instance = [] {
        const fs::path package = benchFolder() / "pkg" / "bubbles";
        fs::create_directories(package);
        auto root = velto::storage::LibraryRoot::open(disk(), library());
        velto::core::StoreLayout layout{package};
        auto journal = std::make_shared<velto::core::JournalDirectory>(layout.journal(root));
        fs::create_directories(layout.journal(root));
        velto::core::JournalPaths paths(
            root,
            velto::core::StoreFiles::open(layout,
                                          velto::storage::StorageEnvironment::system(disk())),
            {}, std::move(journal));
        return StepRunner(std::move(paths), {}, nullptr, [](const fs::path& url) { return url; });
    }();
    static StepRunner inMemory = [] {
        StepRunner made = instance;
        made.paths.accessRoots = {memoryFolder()};
        return made;
    }();
    return memory ? inMemory : instance;
}

StepRunner::Context context() {
    static const auto record = velto::base::Uuid::random();
    return StepRunner::Context{record, 0, StepRunner::Context::Execution::initial};
}

JournalOperation treeOperation(JournalOperation::Kind kind, const fs::path& path,
                               const JournalTreeManifest& manifest) {
    JournalOperation op;
    op.op = kind;
    op.path = path.string();
    op.manifest = manifest;
    return op;
}

// Leaves nothing of the last round for the next one to flush.
void clear(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths)
        fs::remove_all(path);
    shell("sync");
}

void BM_CopyTreeVsCpSync(benchmark::State& state) {
    const std::int64_t files = state.range(0);
    const fs::path& source = treeOf(files);
    JournalOperation op = treeOperation(JournalOperation::Kind::copyTree, source,
                                        JournalTreeManifest::read(source, *disk()));
    // Every round copies into folders of its own: deleting the last round's copies first
    // would leave the file system skipping freshly freed inodes, which slows whichever
    // copy comes first.
    std::vector<fs::path> made;
    double copy = 0, tools = 0;
    for (auto _ : state) {
        const fs::path ours = library() / fmt::format("copy-ours-{}", made.size());
        const fs::path theirs = library() / fmt::format("copy-cp-{}", made.size());
        made.insert(made.end(), {ours, theirs});
        op.to = ours.string();
        shell("sync");
        auto start = std::chrono::steady_clock::now();
        runner().runTree(op, context());
        auto middle = std::chrono::steady_clock::now();
        shell("cp -a " + quoted(source) + " " + quoted(theirs) + " && sync");
        auto end = std::chrono::steady_clock::now();
        if (!op.manifest->check(ours, false, *disk())) {
            state.SkipWithError("the copy did not check");
            break;
        }
        copy += seconds(middle - start);
        tools += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    clear(made);
    const double n = static_cast<double>(state.iterations());
    state.counters["runTree_ms"] = copy / n * 1e3;
    state.counters["cp_sync_ms"] = tools / n * 1e3;
    // Below 1: slower than the tools, which sync nothing until the end and check nothing.
    state.counters["runTree_vs_cp"] = tools / copy;
}

// Every round copies into empty places: the last round's copies go first, untimed. The two
// copies take turns at going first, so neither always reads the source after the other.
void BM_CopyLargeFilesVsCpSync(benchmark::State& state) {
    const fs::path& source = largeTreeOf(state.range(0), state.range(1));
    JournalOperation op = treeOperation(JournalOperation::Kind::copyTree, source,
                                        JournalTreeManifest::read(source, *disk()));
    const fs::path ours = memoryFolder() / "copy-ours";
    const fs::path theirs = memoryFolder() / "copy-cp";
    op.to = ours.string();
    const std::string reference = "cp -a " + quoted(source) + " " + quoted(theirs);
    // The tools' time is that of the copy and of the sync after it, timed apart: `sync`
    // flushes the whole machine, so on a shared one its part varies with the others' writes.
    std::vector<double> copies, toolRuns, cpRuns;
    const auto tools = [&] {
        auto start = std::chrono::steady_clock::now();
        shell(reference);
        auto middle = std::chrono::steady_clock::now();
        shell("sync");
        cpRuns.push_back(seconds(middle - start));
        return seconds(std::chrono::steady_clock::now() - start);
    };
    for (auto _ : state) {
        state.PauseTiming();
        clear({ours, theirs});
        state.ResumeTiming();
        const bool oursFirst = copies.size() % 2 == 0;
        double tool = 0;
        if (!oursFirst) tool = tools();
        auto start = std::chrono::steady_clock::now();
        runner(true).runTree(op, context());
        const double copy = seconds(std::chrono::steady_clock::now() - start);
        if (oursFirst) tool = tools();
        if (!op.manifest->check(ours, false, *disk())) {
            state.SkipWithError("the copy did not check");
            break;
        }
        copies.push_back(copy);
        toolRuns.push_back(tool);
        state.SetIterationTime(copy);
    }
    clear({ours, theirs});
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        if (n == 0) return 0.0;
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    const double copy = median(copies), tool = median(toolRuns);
    state.counters["runTree_median_ms"] = copy * 1e3;
    state.counters["cp_sync_median_ms"] = tool * 1e3;
    state.counters["cp_alone_median_ms"] = median(cpRuns) * 1e3;
    // Above 1: slower than the tools, by that factor.
    state.counters["runTree_over_cp"] = copy / tool;
    state.counters["MiB"] = static_cast<double>(state.range(0) * state.range(1));
}

void BM_RemoveTreeVsRmSync(benchmark::State& state) {
    const std::int64_t files = state.range(0);
    const fs::path& source = treeOf(files);
    const fs::path ours = library() / "remove-ours";
    const fs::path theirs = library() / "remove-rm";
    const JournalOperation op = treeOperation(JournalOperation::Kind::removeTree, ours,
                                              JournalTreeManifest::read(source, *disk()));
    const std::string reference = "rm -rf " + quoted(theirs) + " && sync";
    double removal = 0, tools = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clear({ours, theirs});
        shell("cp -a " + quoted(source) + " " + quoted(ours) + " && cp -a " + quoted(source) + " " +
              quoted(theirs) + " && sync");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        runner().runTree(op, context());
        auto middle = std::chrono::steady_clock::now();
        shell(reference);
        auto end = std::chrono::steady_clock::now();
        if (fs::exists(ours)) {
            state.SkipWithError("the tree was not removed");
            break;
        }
        removal += seconds(middle - start);
        tools += seconds(end - middle);
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["runTree_ms"] = removal / n * 1e3;
    state.counters["rm_sync_ms"] = tools / n * 1e3;
    state.counters["runTree_vs_rm"] = tools / removal;
}

}  // namespace

int main(int argc, char** argv) {
    // The 10,000-file tree takes a while to make and to copy; it runs only when asked for.
    const bool large = velto::bench::takeFlag(argc, argv, "--velto_large_tree");
    for (auto* bench :
         {benchmark::RegisterBenchmark("BM_CopyTreeVsCpSync", BM_CopyTreeVsCpSync),
          benchmark::RegisterBenchmark("BM_RemoveTreeVsRmSync", BM_RemoveTreeVsRmSync)}) {
        bench->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
        if (large) bench->Arg(10000);
    }
    // At least five rounds of each shape, for medians that one slow round does not move.
    benchmark::RegisterBenchmark("BM_CopyLargeFilesVsCpSync", BM_CopyLargeFilesVsCpSync)
        ->Args({8, 64})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(5);
    if (large) {
        benchmark::RegisterBenchmark("BM_CopyLargeFilesVsCpSync", BM_CopyLargeFilesVsCpSync)
            ->Args({4, 512})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(benchFolder(), error);
    fs::remove_all(memoryFolder(), error);
    return 0;
}
