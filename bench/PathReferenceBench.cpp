// The path literal parser over 10k documents of 10 KB of mixed text (Chinese and English
// prose, Markdown links, JSON with escaped slashes, shell lines, web addresses, absolute,
// "~/", file URL, relative and variable literals), read from disk and parsed on one thread,
// against `rg -o` with the parser's main pattern over the same files on one thread, its
// output read through a pipe. Run twice: with targets whose names hold no blank, and with
// some that do (each document then also gets the spaced-target pattern). The ratios are
// printed at the end. Without `rg` on the PATH the peer is skipped.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Index/PathReferenceParser.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto::core::PathReferenceParser;
using velto::core::PathReferenceTarget;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileSize = 10 * 1024;

// The main pattern in the peer's syntax (the same expression: no look-around in it).
constexpr const char* kPeerPattern =
    R"re("([^"\r\n]+)"|'([^'\r\n]+)'|`([^`\r\n]+)`|(?:[A-Za-z][A-Za-z0-9+.-]*:(?:\\?/){2,3})?[^\s"'`<>\[\](){},;:=，。；：]+)re";

fs::path gScratch;
std::string gRoot;
std::string gEscapedRoot;  // as JSON writers with escaped slashes spell it
std::vector<std::string> gFiles;

std::string bubbleName(int i, bool spaced) {
    return spaced && i % 5 == 0 ? fmt::format("Project {} Notes", i) : fmt::format("Bubble{}", i);
}

std::uint64_t gSeed = 0x9E3779B97F4A7C15ull;
std::uint64_t next() {
    gSeed ^= gSeed << 13;
    gSeed ^= gSeed >> 7;
    gSeed ^= gSeed << 17;
    return gSeed;
}

std::string mixedLine(int n) {
    const int b = static_cast<int>(next() % kFolders);
    switch (next() % 14) {
        case 0:
        case 1:
            return "今天整理了项目资料，下一步是把结果写进报告，并和团队确认时间安排。";
        case 2:
        case 3:
            return "The quick brown fox jumps over the lazy dog, then rests for a while by the "
                   "river.";
        case 4:
            return fmt::format("See [notes](./docs/notes-{}.md) and [plan](../Bubble{}/plan.md).",
                               n, b);
        case 5:
            return fmt::format("Output written to {}/Bubble{}/out/result-{}.csv", gRoot, b, n);
        case 6:
            return fmt::format("配置文件：~/{}/Bubble{}/config.json",
                               fs::path(gRoot).filename().string(), b);
        case 7:
            return fmt::format("Open file://{}/Bubble{}/page.html#top in the browser.", gRoot, b);
        case 8:
            return fmt::format("Docs at https://example.com/guide/section-{}?x=1 and http://a.b/c",
                               n);
        case 9:
            return fmt::format(R"({{"path": "{}\/Bubble{}\/data.json", "count": {}}})",
                               gEscapedRoot, b, n);
        case 10:
            return "const util = require('./lib/util'); // helper for the parser";
        case 11:
            return fmt::format("cp $DATA/input-{}.csv /tmp/work/ && python3 run.py --out out/", n);
        case 12:
            return fmt::format("Moved into {}/Project {} Notes/notes.md yesterday.", gRoot,
                               (b / 5) * 5);
        default:
            return "/usr/local/bin/tool --flag value -- 其余参数";
    }
}

void makeCorpus() {
    gScratch = velto::bench::scratchFolder("references");
    gRoot = (gScratch / "Lib").native();
    for (char c : gRoot) {
        if (c == '/') gEscapedRoot += '\\';
        gEscapedRoot += c;
    }
    int serial = 0;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = fs::path(gRoot) / bubbleName(f, false) / "docs";
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i, ++serial) {
            std::string text;
            while (text.size() < kFileSize) {
                text += mixedLine(serial);
                text += serial % 3 == 0 ? "\r\n" : "\n";
            }
            text.resize(kFileSize);
            // Never end inside a UTF-8 sequence.
            while (static_cast<unsigned char>(text.back()) >= 0x80)
                text.pop_back();
            text.resize(kFileSize, '\n');
            const fs::path file = folder / fmt::format("note-{}.md", serial);
            velto::bench::writeFile(file, text);
            gFiles.push_back(file.native());
        }
    }
}

std::string readWhole(const std::string& path, std::string& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat status {};
    if (::fstat(fd, &status) != 0) std::abort();
    buffer.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return buffer;
}

PathReferenceParser makeParser(bool spaced) {
    std::map<std::string, PathReferenceTarget> targets;
    for (int i = 0; i < kFolders; ++i) {
        targets[fmt::format("AAAAAAAA-0000-4000-8000-{:012}", i)] = PathReferenceTarget{
            .path = gRoot + "/" + bubbleName(i, false), .present = true, .aliases = {}};
        if (spaced && i % 5 == 0) {
            targets[fmt::format("BBBBBBBB-0000-4000-8000-{:012}", i)] = PathReferenceTarget{
                .path = gRoot + "/" + bubbleName(i, true), .present = true, .aliases = {}};
        }
    }
    return PathReferenceParser(gRoot, targets, {{"$DATA", gRoot + "/Bubble1/data"}},
                               fs::path(gRoot).parent_path().native());
}

void BM_ParseReferences(benchmark::State& state) {
    const PathReferenceParser parser = makeParser(state.range(0) != 0);
    std::string buffer;
    std::int64_t references = 0;
    std::int64_t unresolved = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        references = 0;
        unresolved = 0;
        for (const std::string& file : gFiles) {
            const std::string& text = readWhole(file, buffer);
            bytes += static_cast<std::int64_t>(text.size());
            auto result = parser.parseDocument(text, file);
            if (!result) std::abort();
            references += static_cast<std::int64_t>(result->references.size());
            unresolved += static_cast<std::int64_t>(result->unresolved.size());
        }
    }
    state.counters["references"] = static_cast<double>(references);
    state.counters["unresolved"] = static_cast<double>(unresolved);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseReferences)
    ->ArgName("spacedTargets")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

bool haveRipgrep() {
    return std::system("rg --version > /dev/null 2>&1") == 0;
}

void BM_RipgrepPeer(benchmark::State& state) {
    if (!haveRipgrep()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    std::int64_t matches = 0;
    for (auto _ : state)
        matches = velto::bench::runPeerCountingLines({"rg", "--no-config", "--no-ignore", "-j1",
                                                      "-o", "-N", "--no-filename", "-e",
                                                      kPeerPattern, (gScratch / "Lib").native()});
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_RipgrepPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    makeCorpus();
    benchmark::Initialize(&argc, argv);
    velto::bench::RatioReporter reporter("BM_RipgrepPeer/iterations:3/real_time", "rg -o",
                                         {{"BM_ParseReferences", ""}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(gScratch, ignored);
    return 0;
}
