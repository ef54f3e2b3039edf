// One verification pass of a fix-up ticket: 50 Bubbles moved from "OldNN" to "NewNN", so
// 100 old-address literals (each old folder's absolute and library-relative spelling), over
// 100 indexed documents of 100 lines (10k lines, about 0.9 MB), one line in a hundred still
// holding an old address. The peer is `grep -F -c -f <literals> <documents>` over the same
// files, which finds the same bytes without the boundaries, the masking and the index. The
// ratio is printed at the end. Without `grep` on the PATH the peer is skipped.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kMoved = 50;
constexpr int kDocumentsPerBubble = 2;
constexpr int kLines = 100;

fs::path gScratch;
fs::path gLibrary;
std::unique_ptr<core::PathReferenceIndex> gIndex;
core::PathFixupTicket gTicket;
std::vector<std::string> gDocuments;

core::Bubble bubble(const std::string& name, const base::Uuid& uuid) {
    return core::Bubble(core::BubbleID(name), name, name, gLibrary / name,
                        core::BubbleFormat::bubble, core::BubbleMeta{}, std::nullopt, std::nullopt,
                        0, std::nullopt, std::vector<core::Bubble>{}, false, uuid);
}

core::LibraryTree treeOf(std::vector<core::Bubble> roots) {
    return core::LibraryTree(gLibrary, std::move(roots),
                             core::LibraryTree::Date(std::chrono::seconds(1)),
                             std::vector<core::LibraryWarning>{});
}

void makeLibrary() {
    gScratch = bench::scratchFolder("verify");
    gLibrary = gScratch / "Lib";
    fs::create_directories(gScratch / "pkg" / "bubbles");
    std::vector<base::Uuid> uuids;
    std::vector<core::Bubble> before;
    std::vector<core::Bubble> after;
    for (int b = 0; b < kMoved; ++b) {
        uuids.push_back(base::Uuid::random());
        const std::string name = fmt::format("Old{:02}", b);
        fs::create_directories(gLibrary / name);
        before.push_back(bubble(name, uuids.back()));
        after.push_back(bubble(fmt::format("New{:02}", b), uuids.back()));
    }
    auto environment = storage::StorageEnvironment::system(bench::realFileSystem());
    gIndex = std::make_unique<core::PathReferenceIndex>(
        storage::LibraryRoot::open(bench::realFileSystem(), gLibrary),
        core::StoreFiles::open(core::StoreLayout{gScratch / "pkg" / "bubbles"}, environment),
        environment, core::LibraryGate::create());
    gIndex->updateTargets(treeOf(before));

    // The documents as a finished fix-up leaves them: new paths everywhere, a few old ones
    // that no rule could rewrite.
    for (int b = 0; b < kMoved; ++b) {
        fs::rename(gLibrary / fmt::format("Old{:02}", b), gLibrary / fmt::format("New{:02}", b));
        for (int d = 0; d < kDocumentsPerBubble; ++d) {
            std::string text;
            for (int line = 0; line < kLines; ++line) {
                const int other = (b + line) % kMoved;
                if (line % 100 == 42) {
                    text += fmt::format("left behind: see Old{:02}/notes-{}.md for details\n",
                                        other, line);
                } else {
                    text += fmt::format(
                        "Line {} of the notes, about {}/New{:02}/notes-{}.md and the results.\n",
                        line, gLibrary.native(), other, line);
                }
            }
            const fs::path file =
                gLibrary / fmt::format("New{:02}", b) / fmt::format("doc-{}.md", d);
            bench::writeFile(file, text);
            gDocuments.push_back(file.native());
        }
    }
    gIndex->reconcile(treeOf(after));
    if (gIndex->snapshot().files.size() != kMoved * kDocumentsPerBubble) std::abort();

    gTicket.recordID = "44444444-4444-4444-4444-444444444444";
    gTicket.createdAt = "2026-01-01T00:00:00Z";
    gTicket.status = "pending";
    std::string literals;
    for (int b = 0; b < kMoved; ++b) {
        const std::string oldName = fmt::format("Old{:02}", b);
        gTicket.pairs.push_back(core::PathFixupTicket::Pair{
            .uuid = core::pathReferenceTargetKey(uuids[b]),
            .oldPath = oldName,
            .newPath = fmt::format("New{:02}", b),
            .oldAbsolute = {(gLibrary / oldName).native()},
            .newAbsolute = {(gLibrary / fmt::format("New{:02}", b)).native()},
            .scopes = {},
        });
        literals += (gLibrary / oldName).native() + "\n" + oldName + "\n";
    }
    bench::writeFile(gScratch / "literals", literals);
}

void BM_Verification(benchmark::State& state) {
    std::size_t findings = 0;
    for (auto _ : state) {
        const std::vector<core::PathDiagnostic> found = gIndex->verify(gTicket);
        findings = found.size();
        benchmark::DoNotOptimize(findings);
    }
    state.counters["findings"] = static_cast<double>(findings);
    state.counters["lines"] = kMoved * kDocumentsPerBubble * kLines;
}
BENCHMARK(BM_Verification)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_GrepPeer(benchmark::State& state) {
    std::vector<std::string> arguments{"grep", "-F", "-c", "-f", (gScratch / "literals").native()};
    arguments.insert(arguments.end(), gDocuments.begin(), gDocuments.end());
    for (auto _ : state) {
        if (!velto::bench::runPeer(arguments)) {
            state.SkipWithError("grep is not available");
            return;
        }
    }
}
BENCHMARK(BM_GrepPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    makeLibrary();
    benchmark::Initialize(&argc, argv);
    velto::bench::RatioReporter reporter("BM_GrepPeer/iterations:20/real_time", "grep -F -f",
                                         {{"BM_Verification/iterations:20/real_time",
                                           "verification of 100 literals over 10k lines"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    gIndex.reset();
    std::error_code ignored;
    fs::remove_all(gScratch, ignored);
    return 0;
}
