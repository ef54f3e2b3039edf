// Planning the copy of a folder tree of 1k, 10k and 50k small files: every file asks the
// projection about its source, its destination and the destination's folder, so the cost
// of a projection query over a growing plan decides how planning scales.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"

namespace {

using namespace velto;
namespace fs = std::filesystem;

struct Library {
    fs::path root;
    fs::path lib;
    fs::path bubbles;
};

// One library per size, made once: folders of 1,000 files of a few bytes each.
const Library& libraryWith(int files) {
    static struct Made : std::map<int, Library> {
        ~Made() {
            std::error_code ignored;
            for (auto& [files, library] : *this)
                fs::remove_all(library.root, ignored);
        }
    } made;
    if (auto it = made.find(files); it != made.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / "velto-plan-bench-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Library library{root, root / "lib", root / "pkg" / "bubbles"};
    fs::create_directories(library.bubbles);
    for (int i = 0; i < files; ++i) {
        fs::path folder = library.lib / "src" / fmt::format("d{}", i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        fs::path file = folder / fmt::format("file-{}.txt", i);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string body = fmt::format("content {}\n", i);
        if (::write(fd, body.data(), body.size()) < 0) std::abort();
        ::close(fd);
    }
    return made.emplace(files, library).first->second;
}

void copyDirectory(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const Library& library = libraryWith(files);
    core::PlanContext context{storage::LibraryRoot::resolve(library.lib),
                              core::StoreLayout{library.bubbles}, nullptr, false};
    std::size_t steps = 0;
    for (auto _ : state) {
        core::PlanBuilder builder(core::ChangeKind::duplicate, "copy", context);
        builder.copy(library.lib / "src", library.lib / "dst");
        steps = builder.plan().steps.size();
        benchmark::DoNotOptimize(steps);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * files);
}

BENCHMARK(copyDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
