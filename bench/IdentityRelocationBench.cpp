// Relocating one agent database of 100,000 rows, every one of them holding a path below the
// support folder that moves: 10,000 sessions with a "directory", 45,000 messages and 45,000
// parts whose JSON "data" names folders and files. A run copies the database into its scratch
// file, rewrites every row there and reads the copy back; the live database is only read, so
// every run starts from the same file. The database is made once, outside the timing.
//
//   VELTO_BENCH_DIR  folder for the benchmark database (default $TMPDIR or /tmp)

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.hpp"
#include "VeltoCore/Identity/IdentityDatabaseRelocation.hpp"
#include "VeltoStorage/Database/SQLiteConnection.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using velto::core::IdentityDatabaseRelocation;
using velto::storage::DatabaseValue;
using velto::storage::SQLiteConnection;

constexpr int kSessions = 10'000;
constexpr int kMessages = 45'000;
constexpr int kParts = 45'000;

// The folder of the database, once made.
fs::path made;

struct Fixture {
    fs::path top;
    fs::path from;
    fs::path to;
    fs::path database;
};

const Fixture& fixture() {
    static const Fixture fixture = [] {
        Fixture f;
        f.top = velto::bench::scratchFolder("identity-bench");
        made = f.top;
        f.from = f.top / "VeltoTest";
        f.to = f.top / "Velto";
        const fs::path folder = f.from / "bubbles/4B2D/engine-state/opencode";
        fs::create_directories(folder);
        f.database = folder / "opencode.db";

        auto db = SQLiteConnection::open(f.database, f.database.string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db->execute("PRAGMA synchronous=OFF");
        db->execute("CREATE TABLE project (id TEXT PRIMARY KEY, worktree TEXT)");
        db->execute("CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, title TEXT)");
        db->execute("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT)");
        db->execute("CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, data TEXT)");
        db->execute("BEGIN");
        const std::string old = f.from.string();
        db->execute("INSERT INTO project VALUES ('p', ?)",
                    {DatabaseValue::text(old + "/bubbles/4B2D")});
        for (int i = 0; i < kSessions; ++i) {
            db->execute("INSERT INTO session VALUES (?, ?, ?)",
                        {DatabaseValue::text("ses_" + std::to_string(i)),
                         DatabaseValue::text(old + "/bubbles/4B2D/work " + std::to_string(i)),
                         DatabaseValue::text("A conversation about the library")});
        }
        for (int i = 0; i < kMessages; ++i) {
            const std::string data =
                R"({"role":"assistant","time":{"created":1767225600000},"path":{"cwd":")" + old +
                R"(/bubbles/4B2D","root":")" + old +
                R"(/bubbles/4B2D"},"modelID":"model","tokens":{"input":1200,"output":300}})";
            db->execute("INSERT INTO message VALUES (?, ?, ?)",
                        {DatabaseValue::text("msg_" + std::to_string(i)),
                         DatabaseValue::text("ses_" + std::to_string(i % kSessions)),
                         DatabaseValue::text(data)});
        }
        for (int i = 0; i < kParts; ++i) {
            const std::string data =
                R"({"type":"tool","tool":"read","state":{"status":"completed","input":{"filePath":")" +
                old + "/bubbles/4B2D/notes/" + std::to_string(i) +
                R"(.md"},"output":"the file's first lines, as the agent read them"}})";
            db->execute("INSERT INTO part VALUES (?, ?, ?)",
                        {DatabaseValue::text("prt_" + std::to_string(i)),
                         DatabaseValue::text("msg_" + std::to_string(i % kMessages)),
                         DatabaseValue::text(data)});
        }
        db->execute("COMMIT");
        db->close();
        return f;
    }();
    return fixture;
}

void BM_RelocateDatabase(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto environment =
        velto::storage::StorageEnvironment::system(velto::bench::realFileSystem());
    for (auto _ : state) {
        auto edits = IdentityDatabaseRelocation::relocate(f.database, f.from, f.to, environment);
        if (edits.size() != 1) std::abort();
        benchmark::DoNotOptimize(edits);
    }
    state.counters["rows"] = kSessions + kMessages + kParts + 1;
    state.counters["bytes"] = static_cast<double>(fs::file_size(f.database));
}
BENCHMARK(BM_RelocateDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!made.empty()) fs::remove_all(made);
    return 0;
}
