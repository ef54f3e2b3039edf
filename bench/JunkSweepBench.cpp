// The junk sweep of one library with 5,000 inbox conversations, three in five of them junk (a
// record and a greeting-only log in the package, an empty working folder in the library), the
// others kept (a user message, or a file in the working folder), against `rm -rf` of the same
// junk folders by one `xargs` run. Both start from the same freshly made folders, made outside
// the timing; the sweep also reads and judges every conversation it keeps. The ratio of the two
// means is printed after the run.
//
//   VELTO_BENCH_DIR  folder for the library and the package (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "BenchNoIntegrity.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/Maintenance/JunkSweeper.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kConversations = 5000;

using bench::NoIntegrity;

struct Library {
    fs::path root;
    fs::path library;
    core::StoreLayout layout;
    std::vector<fs::path> junk;
};

const std::string kOld = base::Iso8601::format(
    std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
    std::chrono::hours(3));

std::string entry(const std::string& event) {
    return R"({"event":)" + event + R"(,"time":")" + kOld + "\"}\n";
}

Library makeLibrary() {
    Library made;
    made.root = bench::scratchFolder("junk-sweep-bench");
    made.library = made.root / "Library";
    made.layout = core::StoreLayout{made.root / "pkg" / "bubbles"};
    fs::create_directories(made.layout.internalRoot);
    const fs::path inbox = made.library / ".velto" / "inbox";
    fs::create_directories(inbox);
    const std::string greeting = entry(R"({"assistantText":{"_0":"你好，我能帮你做什么？"}})") +
                                 entry(R"({"status":{"_0":"done"}})");
    const std::string user = greeting + entry(R"({"user":{"attachments":[],"text":"整理一下"}})");
    for (int i = 0; i < kConversations; ++i) {
        const base::Uuid id = base::Uuid::randomNonSecret();
        const fs::path history = made.layout.inboxHistory(id);
        const fs::path working = inbox / id.uuidString();
        fs::create_directories(history);
        fs::create_directories(working);
        const std::string record =
            R"({"createdAt":")" + kOld + R"(","id":")" + id.uuidString() +
            R"(","kind":"new","status":"done","title":"新对话","updatedAt":")" + kOld +
            R"(","workingDirectory":")" + base::FileUrl::string(working, true) + "\"}\n";
        bench::writeFile(history / (id.uuidString() + ".json"), record);
        const int kind = i % 5;
        bench::writeFile(history / (id.uuidString() + ".jsonl"), kind == 3 ? user : greeting);
        if (kind == 4) bench::writeFile(working / "draft.md", "mine");
        if (kind < 3) {
            made.junk.push_back(working);
            made.junk.push_back(made.layout.inbox(id));
        }
    }
    return made;
}

void BM_JunkSweep(benchmark::State& state) {
    const auto files = bench::realFileSystem();
    const auto environment = storage::StorageEnvironment::system(files);
    const auto gate = core::LibraryGate::create();
    for (auto _ : state) {
        state.PauseTiming();
        const Library made = makeLibrary();
        core::JunkSweep::Keep keep;
        keep.now = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now());
        state.ResumeTiming();
        core::JunkSweeper sweeper(
            core::BubbleStorage::open(made.layout, storage::AtomicFile(environment),
                                      std::make_shared<NoIntegrity>()),
            environment, gate);
        const auto report =
            sweeper.sweep(made.library, core::LibraryTree(made.library, {}, keep.now, {}), keep);
        state.PauseTiming();
        if (report.removed.size() * 2 != made.junk.size() || !report.errors.empty()) std::abort();
        fs::remove_all(made.root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JunkSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RemoveJunkWithRm(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const Library made = makeLibrary();
        std::vector<std::string> arguments{"rm", "-rf", "--"};
        for (const fs::path& folder : made.junk)
            arguments.push_back(folder.string());
        state.ResumeTiming();
        if (bench::runPeer(arguments) != 0) std::abort();
        state.PauseTiming();
        fs::remove_all(made.root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveJunkWithRm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter("BM_RemoveJunkWithRm/iterations:5/real_time",
                                  "rm -rf of the same folders",
                                  {{"BM_JunkSweep/iterations:5/real_time", "junk sweep"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
