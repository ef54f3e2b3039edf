// Saving and reading back one change record of 1,280 steps: a batch migration of 256
// Bubbles at five steps each, every step done and carrying its performed operation, as the
// journal rewrites it at a progress save and reads it at recovery. Encoding plus decoding
// must stay well under 5 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace {

using namespace velto;
using namespace velto::core;
using Kind = JournalOperation::Kind;

PlanTime at(int seconds) {
    using namespace std::chrono;
    return PlanTime{sys_days{2026y / 3 / 1} + std::chrono::seconds{seconds}};
}

JournalContent inlineContent(const std::string& text) {
    return JournalContent{storage::ContentHash::sha256(std::string_view(text)),
                          std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

ChangeRecord migrationOf(int bubbles) {
    ChangeRecord record;
    record.schema = 2;
    record.migrationCheckpoint = true;
    record.id = base::Uuid::random();
    record.kind = ChangeKind::migrate;
    record.title = "成批迁移旧 Bubble";
    record.initiator = ChangeInitiator::system;
    record.createdAt = at(0);
    record.updatedAt = at(1);
    record.library.fileRoot = "/home/user/资料库/";
    record.status = ChangeRecord::Status::running;
    for (int b = 0; b < bubbles; ++b) {
        const base::Uuid uuid = base::Uuid::random();
        record.subjects.push_back(uuid);
        const std::string folder = fmt::format("/home/user/资料库/项目 {}/子项 {}", b / 16, b);
        const std::string store =
            fmt::format("/home/user/.local/share/Velto/Velto Data.veltodata/bubbles/{}",
                        uuid.lowercaseString());

        JournalOperation move;
        move.op = Kind::move;
        move.path = folder + " (旧)";
        move.to = folder;
        move.identity = JournalIdentity{};
        move.identity->generation = JournalIdentity::Generation{
            2049, 1'000'000u + static_cast<unsigned>(b), 1'700'000'000 + b, 123'456'789};
        JournalOperation mkdir;
        mkdir.op = Kind::mkdir;
        mkdir.path = store + "/";
        mkdir.permissions = 0755;
        JournalOperation marker;
        marker.op = Kind::marker;
        marker.path = folder + "/.velto-id";
        marker.content = inlineContent(uuid.lowercaseString() + "\n");
        marker.permissions = 0644;
        JournalOperation origin;
        origin.op = Kind::origin;
        origin.path = store + "/origin.json";
        origin.content = inlineContent(fmt::format(
            R"({{"lastSeen":789004804,"library":"file:///home/user/资料库/","path":"{}"}})",
            folder));
        JournalOperation meta;
        meta.op = Kind::mkdir;
        meta.path = store + "/history/";
        meta.permissions = 0700;

        for (JournalOperation* op : {&move, &mkdir, &marker, &origin, &meta}) {
            ChangeStep step;
            step.index = static_cast<std::int64_t>(record.steps.size());
            step.args = *op;
            step.status = ChangeStep::Status::done;
            step.startedAt = at(static_cast<int>(step.index) + 2);
            step.doneAt = at(static_cast<int>(step.index) + 3);
            step.result = *op;
            record.steps.push_back(std::move(step));
        }
    }
    record.cursor = static_cast<std::int64_t>(record.steps.size());
    return record;
}

void encodeAndDecode(benchmark::State& state) {
    const ChangeRecord record = migrationOf(static_cast<int>(state.range(0)));
    const std::filesystem::path url = "/journal/active/" + LegacyRecordCodec::fileName(record.id);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = LegacyRecordCodec::encode(record);
        ChangeRecord back = LegacyRecordCodec::decode(text, url, [] { return std::nullopt; });
        bytes = text.size();
        benchmark::DoNotOptimize(back);
    }
    state.counters["steps"] = static_cast<double>(record.steps.size());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The two halves: a progress save encodes, a recovery decodes.
void encodeOnly(benchmark::State& state) {
    const ChangeRecord record = migrationOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(LegacyRecordCodec::encode(record));
}

void decodeOnly(benchmark::State& state) {
    const ChangeRecord record = migrationOf(static_cast<int>(state.range(0)));
    const std::filesystem::path url = "/journal/active/" + LegacyRecordCodec::fileName(record.id);
    const std::string text = LegacyRecordCodec::encode(record);
    for (auto _ : state) {
        benchmark::DoNotOptimize(LegacyRecordCodec::decode(text, url, [] { return std::nullopt; }));
    }
}

}  // namespace

BENCHMARK(encodeAndDecode)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeOnly)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeOnly)->Arg(256)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
