// Planning the copy of a folder tree of 1k and 10k small files with the journal's record
// planner: every file asks the planned state about its destination and the destination's
// folder, so the cost of one query over a growing record decides how planning scales. A
// forced transfer of the same tree reads its manifest and plans four steps.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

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
    std::string pattern = (fs::temp_directory_path() / "velto-jplan-bench-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    Library library{root, root / "lib", root / "pkg" / "bubbles"};
    fs::create_directories(library.bubbles);
    for (int i = 0; i < files; ++i) {
        fs::path folder = library.lib / "src" / fmt::format("d{}", i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        fs::path file = folder / fmt::format("file-{}.txt", i);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string body = fmt::format("content {}\n", i);
        if (fd < 0 || ::write(fd, body.data(), body.size()) < 0) std::abort();
        ::close(fd);
    }
    return made.emplace(files, library).first->second;
}

core::JournalPlan emptyPlan(const Library& library,
                            const std::shared_ptr<storage::FileSystem>& fileSystem) {
    core::ChangeRecord record;
    record.id = base::Uuid::random();
    record.library.fileRoot = library.lib.native();
    return core::JournalPlan(
        std::move(record), core::StoreFiles::open(core::StoreLayout{library.bubbles},
                                                  storage::StorageEnvironment::system(fileSystem)));
}

void copyDirectory(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const Library& library = libraryWith(files);
    auto fileSystem = std::make_shared<storage::RealFileSystem>();
    std::size_t steps = 0;
    for (auto _ : state) {
        core::JournalPlan plan = emptyPlan(library, fileSystem);
        plan.copy(library.lib / "src", library.lib / "dst");
        steps = plan.record().steps.size();
        benchmark::DoNotOptimize(steps);
    }
    state.counters["steps"] = static_cast<double>(steps);
    state.SetItemsProcessed(state.iterations() * files);
}

void transferForced(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const Library& library = libraryWith(files);
    auto fileSystem = std::make_shared<storage::RealFileSystem>();
    for (auto _ : state) {
        core::JournalPlan plan = emptyPlan(library, fileSystem);
        plan.transfer(library.lib / "src", library.lib / "moved" / "src", true);
        benchmark::DoNotOptimize(plan.record().steps.size());
    }
    state.SetItemsProcessed(state.iterations() * files);
}

BENCHMARK(copyDirectory)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK(transferForced)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
