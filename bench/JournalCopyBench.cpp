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
//   VELTO_BENCH_DIR  folder for the benchmark trees (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VeltoCore/Journal/JournalDirectory.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace {

namespace fs = std::filesystem;
using velto::core::JournalOperation;
using velto::core::JournalTreeManifest;
using velto::core::StepRunner;

// The benchmark program's real file system, made once.
const std::shared_ptr<velto::storage::FileSystem>& disk() {
    static const std::shared_ptr<velto::storage::FileSystem> instance =
        std::make_shared<velto::storage::RealFileSystem>();
    return instance;
}

fs::path benchFolder() {
    static const fs::path folder = [] {
        const char* base = std::getenv("VELTO_BENCH_DIR");
        if (!base || !*base) base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/velto-copy-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

fs::path library() {
    return benchFolder() / "library";
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void writeFile(const fs::path& file, const char* bytes, std::size_t count) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n <= 0) std::abort();
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    ::close(fd);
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

// A runner of the library, as the journal makes one for a record run.
StepRunner& runner() {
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
    return instance;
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
    bool large = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--velto_large_tree") == 0) {
            large = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    for (auto* bench :
         {benchmark::RegisterBenchmark("BM_CopyTreeVsCpSync", BM_CopyTreeVsCpSync),
          benchmark::RegisterBenchmark("BM_RemoveTreeVsRmSync", BM_RemoveTreeVsRmSync)}) {
        bench->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
        if (large) bench->Arg(10000);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(benchFolder(), error);
    return 0;
}
