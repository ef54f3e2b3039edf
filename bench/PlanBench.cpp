// Planning the copy of a folder tree of 1k, 10k and 50k small files: every file asks the
// projection about its source, its destination and the destination's folder, so the cost
// of a projection query over a growing plan decides how planning scales. The same tree with
// Chinese names shows what finding the spelling on disk of non-ASCII names adds. A deep
// chain of single folders shows how that cost grows with the depth of the paths.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"

namespace {

using namespace velto;
namespace fs = std::filesystem;

struct Library {
    fs::path root;
    fs::path lib;
    fs::path bubbles;
};

// One library per size and naming, made once: folders of 1,000 files of a few bytes each,
// named in ASCII or in Chinese.
const Library& libraryWith(int files, bool chinese = false) {
    static struct Made : std::map<std::pair<int, bool>, Library> {
        ~Made() {
            std::error_code ignored;
            for (auto& [key, library] : *this)
                fs::remove_all(library.root, ignored);
        }
    } made;
    if (auto it = made.find({files, chinese}); it != made.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / "velto-plan-bench-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Library library{root, root / "lib", root / "pkg" / "bubbles"};
    fs::create_directories(library.bubbles);
    for (int i = 0; i < files; ++i) {
        fs::path folder =
            library.lib / "src" / fmt::format("{}{}", chinese ? "目录" : "d", i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        fs::path file = folder / fmt::format("{}-{}.txt", chinese ? "文件" : "file", i);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string body = fmt::format("content {}\n", i);
        if (::write(fd, body.data(), body.size()) < 0) std::abort();
        ::close(fd);
    }
    return made.emplace(std::pair(files, chinese), library).first->second;
}

// One chain of `depth` nested folders with a small file at the bottom, made once per depth.
const Library& chainOf(int depth) {
    static struct Made : std::map<int, Library> {
        ~Made() {
            std::error_code ignored;
            for (auto& [depth, library] : *this)
                fs::remove_all(library.root, ignored);
        }
    } made;
    if (auto it = made.find(depth); it != made.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / "velto-plan-chain-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Library library{root, root / "lib", root / "pkg" / "bubbles"};
    fs::create_directories(library.bubbles);
    fs::path folder = library.lib / "src";
    for (int i = 0; i < depth; ++i)
        folder /= "d";
    fs::create_directories(folder);
    int fd = ::open((folder / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x\n", 2) != 2) std::abort();
    ::close(fd);
    return made.emplace(depth, library).first->second;
}

void copyChain(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const Library& library = chainOf(depth);
    auto fileSystem = std::make_shared<storage::RealFileSystem>();
    core::PlanContext context{storage::LibraryRoot::resolve(*fileSystem, library.lib),
                              core::StoreLayout{library.bubbles}, nullptr, false};
    std::size_t steps = 0;
    for (auto _ : state) {
        core::PlanBuilder builder(core::ChangeKind::duplicate, "copy", context, fileSystem);
        builder.copy(library.lib / "src", library.lib / "dst");
        steps = builder.plan().steps.size();
        benchmark::DoNotOptimize(steps);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * depth);
}

void copyTree(benchmark::State& state, bool chinese) {
    const int files = static_cast<int>(state.range(0));
    const Library& library = libraryWith(files, chinese);
    auto fileSystem = std::make_shared<storage::RealFileSystem>();
    core::PlanContext context{storage::LibraryRoot::resolve(*fileSystem, library.lib),
                              core::StoreLayout{library.bubbles}, nullptr, false};
    std::size_t steps = 0;
    for (auto _ : state) {
        core::PlanBuilder builder(core::ChangeKind::duplicate, "copy", context, fileSystem);
        builder.copy(library.lib / "src", library.lib / "dst");
        steps = builder.plan().steps.size();
        benchmark::DoNotOptimize(steps);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * files);
}

void copyDirectory(benchmark::State& state) {
    copyTree(state, false);
}

void copyChineseDirectory(benchmark::State& state) {
    copyTree(state, true);
}

BENCHMARK(copyDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK(copyChineseDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK(copyChain)
    ->Arg(150)
    ->Arg(300)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
