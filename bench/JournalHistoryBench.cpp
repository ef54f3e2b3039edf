// Pruning a change journal's history: every record file read once, the 500 newest kept, the
// rest deleted, and the blobs that no kept record names swept. Each run starts from a fresh
// history of N records (written outside the timing), each naming one of 64 blobs. The time of
// a large prune is mostly the file system's: deleting thousands of files.
//
//   VELTO_BENCH_DIR  folder for the benchmark journal (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto::core;

fs::path benchFolder() {
    static const fs::path folder = velto::bench::scratchFolder("history-bench");
    return folder;
}

void writeFile(const fs::path& url, const std::string& bytes) {
    std::ofstream out(url, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) std::abort();
}

std::unique_ptr<ChangeJournal> makeJournal(const fs::path& top) {
    auto disk = std::make_shared<velto::storage::RealFileSystem>();
    fs::create_directories(top / "Library");
    fs::create_directories(top / "pkg" / "bubbles");
    StoreLayout layout{top / "pkg" / "bubbles"};
    ChangeJournal::Setup setup{
        .root = velto::storage::LibraryRoot::open(disk, top / "Library"),
        .store = StoreFiles::open(layout, velto::storage::StorageEnvironment::system(disk)),
        .gate = LibraryGate::create(),
        .trashRoots = {},
        .recycle = [](const fs::path& url) -> fs::path { throw JournalError::unsafePath(url); },
        .onFixupsQueued = {},
    };
    return std::make_unique<ChangeJournal>(std::move(setup));
}

std::string blobKey(int i) {
    std::string key(64, '0');
    static constexpr char digits[] = "0123456789abcdef";
    key[62] = digits[(i / 16) % 16];
    key[63] = digits[i % 16];
    return key;
}

// A history of `count` finished records, one a minute back from `now`.
void writeHistory(ChangeJournal& journal, int count, ChangeJournal::Date now) {
    const fs::path folder = journal.location();
    fs::remove_all(folder);
    fs::create_directories(folder / "history");
    fs::create_directories(folder / "blobs");
    for (int i = 0; i < 64; ++i)
        writeFile(folder / "blobs" / blobKey(i), "blob");
    for (int i = 0; i < count; ++i) {
        ChangeRecord record;
        record.id = velto::base::Uuid::random();
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.status = ChangeRecord::Status::completed;
        record.finishedAt = std::chrono::floor<std::chrono::seconds>(now - std::chrono::minutes(i));
        record.createdAt = *record.finishedAt;
        record.updatedAt = *record.finishedAt;
        record.library.fileRoot = journal.paths().root.url().string();
        JournalOperation write;
        write.op = JournalOperation::Kind::write;
        write.path = (journal.paths().root.url() / "notes" / "a.md").string();
        write.content = JournalContent{blobKey(i % 64), std::nullopt, blobKey(i % 64)};
        record.steps.push_back(ChangeStep{0, write, ChangeStep::Status::done, {}, {}, write});
        record.cursor = 1;
        writeFile(folder / "history" / LegacyRecordCodec::fileName(record.id),
                  LegacyRecordCodec::encode(record));
    }
}

void BM_PruneHistory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const fs::path top = benchFolder() / std::to_string(count);
    auto journal = makeJournal(top);
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        writeHistory(*journal, count, now);
        auto held = journal->enter();
        const auto start = std::chrono::steady_clock::now();
        journal->prune(held, now);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (journal->state(held).retainedCount != std::min(count, 500)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * count);
    journal.reset();
    fs::remove_all(top);
}
BENCHMARK(BM_PruneHistory)
    ->Arg(500)
    ->Arg(5'000)
    ->Arg(20'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reading the same history back, each file inside its own gate entry, as record execution
// does before it numbers its first record: the reading side of pruning without its deletions.
void BM_ReadHistory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const fs::path top = benchFolder() / ("read-" + std::to_string(count));
    auto journal = makeJournal(top);
    writeHistory(*journal, count, std::chrono::system_clock::now());
    for (auto _ : state) {
        auto held = journal->enter();
        int read = 0;
        for (const fs::path& url : journal->records(held, "history"))
            read += journal->readHistory(held, url) ? 1 : 0;
        if (read != count) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * count);
    journal.reset();
    fs::remove_all(top);
}
BENCHMARK(BM_ReadHistory)->Arg(500)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(benchFolder());
    return 0;
}
