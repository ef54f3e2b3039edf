// Moving the paths of one 100 MB conversation event log (JSON lines) from a library's old
// folder to its new one, against `sed` replacing the old folder's text with the new one in
// the same file. Both read the log from disk and write the result to disk; the log is made
// once per run, outside the timing. About one line in four names a place in the old folder
// (attachments, file and image events, card payloads); the rest are text, status and notice
// events, which the mapping must copy byte for byte. The ratio of the two means is printed
// after the run.
//
//   VELTO_BENCH_DIR  folder for the log (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "BenchSupport.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"

namespace {

namespace fs = std::filesystem;
using velto::core::LibraryPathMapping;

constexpr std::size_t kLogBytes = 100u << 20;

fs::path made;

struct Fixture {
    fs::path log;
    fs::path mapped;
    fs::path replaced;
};

std::string line(std::size_t i) {
    const std::string time = R"(,"time":"2026-03-04T05:06:07Z"})";
    const std::string n = std::to_string(i);
    switch (i % 8) {
        case 0:
            return R"({"event":{"user":{"attachments":["file:///old/root/Notes/plan%20)" + n +
                   R"(.md","file:///elsewhere/b.png"],"text":"请看这两个文件，然后整理一下计划。"}})" +
                   time;
        case 1:
            return R"({"event":{"file":{"_0":"file:///old/root/Projects/report-)" + n +
                   R"(.pdf"}})" + time;
        case 2:
            return R"({"event":{"card":{"id":"c)" + n +
                   R"(","kind":"preview","payload":{"lines":[1,2,3],"path":"/old/root/Projects/a/)" +
                   n + R"(.md","title":"Draft"},"state":"open"}})" + time;
        case 3:
            return R"({"event":{"status":{"_0":"doing"}})" + time;
        case 4:
            return R"({"event":{"notice":{"_0":"已保存到收件箱。"}})" + time;
        default:
            return R"({"event":{"assistantText":{"_0":"The draft now has three sections; the )"
                   R"(second one lists the open questions, numbered )" +
                   n + R"(. 接下来我会补充结论部分。"}})" + time;
    }
}

const Fixture& fixture() {
    static const Fixture fixture = [] {
        Fixture f;
        made = velto::bench::scratchFolder("mapping-bench");
        f.log = made / "log.jsonl";
        f.mapped = made / "mapped.jsonl";
        f.replaced = made / "replaced.jsonl";
        std::string text;
        text.reserve(kLogBytes + 4096);
        for (std::size_t i = 0; text.size() < kLogBytes; ++i) {
            text += line(i);
            text.push_back('\n');
        }
        velto::bench::writeFile(f.log, text);
        return f;
    }();
    return fixture;
}

std::string readAll(const fs::path& file) {
    std::string bytes(fs::file_size(file), '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) std::abort();
    return bytes;
}

// Mean seconds of one iteration of each side.
double mappingSeconds = 0;
double sedSeconds = 0;

void BM_MapEventLog(benchmark::State& state) {
    const Fixture& f = fixture();
    const LibraryPathMapping mapping{{{"/old/root", "/new/root"}}};
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string bytes = readAll(f.log);
        const std::string out = mapping.history(bytes, "jsonl");
        velto::bench::writeFile(f.mapped, out);
        total += velto::bench::seconds(std::chrono::steady_clock::now() - start);
    }
    mappingSeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(f.log)));
}
BENCHMARK(BM_MapEventLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The mapping alone, on a log already in memory: what reading and writing the files add.
void BM_MapEventLogInMemory(benchmark::State& state) {
    const Fixture& f = fixture();
    const LibraryPathMapping mapping{{{"/old/root", "/new/root"}}};
    const std::string bytes = readAll(f.log);
    for (auto _ : state) {
        std::string out = mapping.history(bytes, "jsonl");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MapEventLogInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SedEventLog(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string command =
        "sed 's#/old/root#/new/root#g' '" + f.log.string() + "' > '" + f.replaced.string() + "'";
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) std::abort();
        total += velto::bench::seconds(std::chrono::steady_clock::now() - start);
    }
    sedSeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(f.log)));
}
BENCHMARK(BM_SedEventLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (mappingSeconds > 0 && sedSeconds > 0) {
        std::cout << "mapping / sed: " << mappingSeconds / sedSeconds << "\n";
        // The log is written as its writer writes, so both must give the same bytes.
        const bool same = readAll(fixture().mapped) == readAll(fixture().replaced);
        std::cout << "same output as sed: " << (same ? "yes" : "no") << "\n";
    }
    if (!made.empty()) fs::remove_all(made);
    return 0;
}
