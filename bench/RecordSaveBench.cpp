// What saving a change record costs while its steps run. The step loop saves the whole
// record once per step (the step marked done and the next one marked running, in one
// write), so a record of n steps writes n + 1 records of growing size: the bytes written,
// and past some size the time, grow with the square of the step count.
//
// Each round runs a fresh record of n realistic steps (a move with an identity, a small
// write with its content inline, a folder made, paths of about 80 bytes) through
// `ChangeJournal::save` exactly as the step loop does, without touching any item, and then,
// in the same round, the device's floor: as many 4 KiB writes into one file, each followed
// by fdatasync. Syncs are real unless VELTO_JOURNAL_SYNC=0 is set; the floor always syncs.
//
// --velto_steps=300,2000 runs other step counts instead of 10, 100, 1,000 and 5,000.
//
//   VELTO_BENCH_DIR  folder for the journal (default $TMPDIR or /tmp); must be on a real
//                    disk, not tmpfs, or the syncs cost nothing

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace {

namespace fs = std::filesystem;
using velto::bench::seconds;
using namespace velto;
using namespace velto::core;
using Kind = JournalOperation::Kind;

fs::path benchFolder() {
    static const fs::path folder = [] {
        fs::path made = velto::bench::scratchFolder("record-bench");
        struct statfs info {};
        if (::statfs(made.c_str(), &info) != 0 || info.f_type == TMPFS_MAGIC) {
            std::fprintf(stderr, "%s is not on a real disk: set VELTO_BENCH_DIR\n", made.c_str());
            std::exit(2);
        }
        return made;
    }();
    return folder;
}

ChangeJournal& journal() {
    static const std::unique_ptr<ChangeJournal> instance = [] {
        const fs::path library = benchFolder() / "Library";
        const fs::path package = benchFolder() / "pkg" / "bubbles";
        fs::create_directories(library);
        fs::create_directories(package);
        fs::create_directories(benchFolder() / "trash" / "files");
        auto disk = std::make_shared<storage::RealFileSystem>();
        StoreLayout layout{package};
        ChangeJournal::Setup setup{
            .root = storage::LibraryRoot::open(disk, library),
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {benchFolder() / "trash"},
            .recycle = [](const fs::path& url) { return url; },
            .onFixupsQueued = {},
        };
        auto made = std::make_unique<ChangeJournal>(std::move(setup));
        fs::create_directories(made->location() / "active");
        return made;
    }();
    return *instance;
}

PlanTime at(int seconds) {
    using namespace std::chrono;
    return PlanTime{sys_days{2026y / 3 / 1} + std::chrono::seconds{seconds}};
}

// A change of `steps` steps, none run yet: a move of a folder, a small file written into
// it and a folder made beside it, over and over, with paths of about 80 bytes.
ChangeRecord recordOf(std::int64_t steps) {
    ChangeRecord record;
    record.schema = 2;
    record.id = base::Uuid::random();
    record.kind = ChangeKind::organize;
    record.title = "整理项目资料";
    record.initiator = ChangeInitiator::user;
    record.createdAt = at(0);
    record.updatedAt = at(0);
    record.library.fileRoot = (benchFolder() / "Library").string() + "/";
    record.status = ChangeRecord::Status::running;
    const std::string root = record.library.fileRoot;
    for (std::int64_t i = 0; i < steps; ++i) {
        const std::string folder = root + fmt::format("客户项目/2026 年度/第 {:04} 号合同资料", i);
        JournalOperation op;
        switch (i % 3) {
            case 0:
                op.op = Kind::move;
                op.path = folder + " (草稿)";
                op.to = folder;
                op.identity = JournalIdentity{};
                op.identity->generation = JournalIdentity::Generation{
                    2049, 1'000'000u + static_cast<unsigned>(i), 1'700'000'000 + i, 123'456'789};
                break;
            case 1: {
                op.op = Kind::write;
                op.path = folder + "/说明.txt";
                const std::string text = fmt::format("合同 {:04}：资料已整理，原件在档案柜。\n", i);
                op.content = JournalContent{storage::ContentHash::sha256(std::string_view(text)),
                                            std::vector<std::uint8_t>(text.begin(), text.end()),
                                            std::nullopt};
                op.permissions = 0644;
                break;
            }
            default:
                op.op = Kind::mkdir;
                op.path = folder + "/附件/";
                op.permissions = 0755;
                break;
        }
        ChangeStep step;
        step.index = i;
        step.args = op;
        step.status = ChangeStep::Status::pending;
        record.steps.push_back(std::move(step));
    }
    record.cursor = 0;
    return record;
}

// The saves of the step loop over `record`, with each step's work left out: the first step
// saved as running, then every step saved as done with the next one marked running.
void runSaves(ChangeJournal::Held& held, ChangeRecord& record) {
    const auto count = static_cast<std::int64_t>(record.steps.size());
    record.steps[0].status = ChangeStep::Status::running;
    record.steps[0].startedAt = at(1);
    journal().save(held, record, JournalFile::Durability::barrier);
    for (std::int64_t i = 0; i < count; ++i) {
        const auto at_ = static_cast<std::size_t>(i);
        ChangeStep& step = record.steps[at_];
        step.result = step.args;
        step.status = ChangeStep::Status::done;
        step.doneAt = at(static_cast<int>(i) + 2);
        record.cursor = i + 1;
        if (record.cursor < count) {
            ChangeStep& next = record.steps[at_ + 1];
            next.status = ChangeStep::Status::running;
            next.startedAt = step.doneAt;
        }
        journal().save(held, record, JournalFile::Durability::barrier);
    }
}

// `count` writes of 4 KiB over the start of one file, each followed by fdatasync when
// `sync`: what the device takes at the least for that many durable writes.
void rawWrites(const fs::path& file, std::int64_t count, bool sync) {
    static const std::vector<char> block(4096, 'v');
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::int64_t i = 0; i < count; ++i) {
        if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()))
            std::abort();
        if (sync && ::fdatasync(fd) != 0) std::abort();
    }
    ::close(fd);
}

// The bytes this process has handed to write calls so far ("wchar" of /proc/self/io).
std::int64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

void BM_RecordSavesVsRawSync(benchmark::State& state) {
    const std::int64_t steps = state.range(0);
    const std::int64_t saves = steps + 1;
    const ChangeRecord model = recordOf(steps);
    const fs::path raw = benchFolder() / "raw.bin";
    rawWrites(raw, 1, true);
    double ours = 0, floor = 0, unsynced = 0;
    std::int64_t bytes = 0, largest = 0;
    for (auto _ : state) {
        ChangeRecord record = model;
        record.id = base::Uuid::random();
        const fs::path file =
            journal().location() / "active" / LegacyRecordCodec::fileName(record.id);
        const std::int64_t before = bytesWritten();
        auto start = std::chrono::steady_clock::now();
        {
            auto held = journal().enter();
            runSaves(held, record);
        }
        auto middle = std::chrono::steady_clock::now();
        bytes += bytesWritten() - before;
        rawWrites(raw, saves, true);
        auto end = std::chrono::steady_clock::now();
        rawWrites(raw, saves, false);
        auto last = std::chrono::steady_clock::now();
        largest = static_cast<std::int64_t>(fs::file_size(file));
        fs::remove(file);
        ours += seconds(middle - start);
        floor += seconds(end - middle);
        unsynced += seconds(last - end);
        state.SetIterationTime(seconds(middle - start));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["saves"] = static_cast<double>(saves);
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["raw_sync_ms"] = floor / n * 1e3;
    state.counters["raw_nosync_ms"] = unsynced / n * 1e3;
    state.counters["ours_vs_raw"] = ours / floor;
    state.counters["us_per_save"] = ours / n / static_cast<double>(saves) * 1e6;
    state.counters["bytes_per_record"] = static_cast<double>(bytes) / n;
    state.counters["final_record_bytes"] = static_cast<double>(largest);
    state.SetLabel(JournalFile::syncEnabled() ? "syncs on" : "syncs off");
}

}  // namespace

int main(int argc, char** argv) {
    // --velto_steps=N[,N...] runs those step counts instead of the standard ones.
    std::vector<std::pair<std::int64_t, double>> sizes{{10, 2}, {100, 2}, {1000, 5}, {5000, 5}};
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--velto_steps=";
        const std::string_view argument = argv[i];
        if (!argument.starts_with(flag)) {
            argv[kept++] = argv[i];
            continue;
        }
        sizes.clear();
        std::string list(argument.substr(flag.size()));
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t end = std::min(list.find(',', at), list.size());
            sizes.emplace_back(std::stoll(list.substr(at, end - at)), 2);
            at = end + 1;
        }
    }
    argc = kept;
    // The larger records take seconds a round with syncs on: fewer rounds for them.
    for (const auto& [steps, time] : sizes) {
        benchmark::RegisterBenchmark("BM_RecordSavesVsRawSync", BM_RecordSavesVsRawSync)
            ->Arg(steps)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(time);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code error;
    fs::remove_all(benchFolder(), error);
    return 0;
}
