// Reading JSON lines shaped like agent output: simdjson's own on-demand walk over every
// value against our reader building a JsonNode tree for every line.
//
// The program writes a file of about 50 MB (VELTO_BENCH_JSON_MB overrides the size) into
// a temporary folder, reads it back, measures both readers over the same bytes and
// prints their throughput and ratio. VELTO_BENCH_JSON_ONCE=1 makes one untimed pass of each
// reader instead, for callgrind (--toggle-collect='*rawPass*' or '*treePass*').

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace {

namespace sj = simdjson::ondemand;
using namespace velto::base;

// ---- Sample data ----

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    std::string file(std::size_t targetBytes) {
        std::string out;
        out.reserve(targetBytes + 65536);
        const std::string session = uuid();
        out += init(session);
        while (out.size() < targetBytes) {
            // Mostly small streaming deltas, as agents emit them, between whole messages
            // and tool results, a few of them long.
            const int pick = below(100);
            if (pick < 50) {
                out += streamEvent(session);
            } else if (pick < 75) {
                out += assistant(session);
            } else if (pick < 97) {
                out += toolResult(session);
            } else {
                out += result(session);
            }
        }
        return out;
    }

private:
    int below(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

    std::string uuid() {
        Uuid::Bytes bytes;
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random_());
        return Uuid(bytes).lowercaseString();
    }

    std::string words(int count) {
        static const char* const kWords[] = {
            "the",        "file",           "function", "returns",    "value",
            "path",       "/usr/local/bin", "error",    "\"quoted\"", "配置",
            "文件夹",     "读取",           "résumé",   "naïve",      "😀",
            "→",          "C:\\\\dir",      "json",     "line\n",     "tab\there",
            "build",      "test",           "passes",   "{brace}",    "[x]",
            "42",         "3.14",           "TODO:",    "self.view",  "std::string",
            "let x = 1;", "中文内容",       "über"};
        std::string text;
        for (int i = 0; i < count; ++i) {
            if (i) text.push_back(' ');
            text += kWords[below(static_cast<int>(std::size(kWords)))];
        }
        return text;
    }

    std::string init(const std::string& session) {
        JsonWriter w;
        w.beginObject();
        w.key("type");
        w.string("system");
        w.key("subtype");
        w.string("init");
        w.key("session_id");
        w.string(session);
        w.key("cwd");
        w.string("/home/user/library/项目");
        w.key("tools");
        w.beginArray();
        for (const char* tool : {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "WebFetch"}) {
            w.string(tool);
        }
        w.endArray();
        w.key("model");
        w.string("agent-large-2026");
        w.endObject();
        return w.take() + "\n";
    }

    std::string assistant(const std::string& session) {
        JsonWriter w;
        w.beginObject();
        w.key("type");
        w.string("assistant");
        w.key("id");
        w.string(uuid());
        w.key("session_id");
        w.string(session);
        w.key("parent_tool_use_id");
        w.null();
        w.key("message");
        w.beginObject();
        w.key("id");
        w.string("msg_" + uuid());
        w.key("role");
        w.string("assistant");
        w.key("content");
        w.beginArray();
        const int blocks = 1 + below(3);
        for (int i = 0; i < blocks; ++i) {
            w.beginObject();
            if (below(3) == 0) {
                w.key("type");
                w.string("tool_use");
                w.key("id");
                w.string("toolu_" + uuid());
                w.key("name");
                w.string("Bash");
                w.key("input");
                w.beginObject();
                w.key("command");
                w.string("grep -rn \"" + words(2) + "\" ./src | head -20");
                w.key("timeout");
                w.number(120000);
                w.endObject();
            } else {
                w.key("type");
                w.string("text");
                w.key("text");
                w.string(words(10 + below(120)));
            }
            w.endObject();
        }
        w.endArray();
        w.key("stop_reason");
        if (below(2)) {
            w.null();
        } else {
            w.string("end_turn");
        }
        w.key("usage");
        w.beginObject();
        w.key("input_tokens");
        w.number(below(200000));
        w.key("output_tokens");
        w.number(below(4000));
        w.key("cache_read_input_tokens");
        w.number(below(100000));
        w.key("cost");
        w.number(below(100000) / 1e6);
        w.endObject();
        w.endObject();
        w.endObject();
        return w.take() + "\n";
    }

    std::string toolResult(const std::string& session) {
        JsonWriter w;
        w.beginObject();
        w.key("type");
        w.string("user");
        w.key("id");
        w.string(uuid());
        w.key("session_id");
        w.string(session);
        w.key("message");
        w.beginObject();
        w.key("role");
        w.string("user");
        w.key("content");
        w.beginArray();
        w.beginObject();
        w.key("type");
        w.string("tool_result");
        w.key("tool_use_id");
        w.string("toolu_" + uuid());
        w.key("content");
        // Tool output: sometimes long, with line breaks and tabs.
        w.string(words(below(20) == 0 ? 1000 + below(2000) : 20 + below(200)));
        w.key("is_error");
        w.boolean(below(10) == 0);
        w.endObject();
        w.endArray();
        w.endObject();
        w.endObject();
        return w.take() + "\n";
    }

    std::string streamEvent(const std::string& session) {
        JsonWriter w;
        w.beginObject();
        w.key("type");
        w.string("stream_event");
        w.key("session_id");
        w.string(session);
        w.key("event");
        w.beginObject();
        w.key("type");
        w.string("content_block_delta");
        w.key("index");
        w.number(below(4));
        w.key("delta");
        w.beginObject();
        w.key("type");
        w.string("text_delta");
        w.key("text");
        w.string(words(1 + below(6)));
        w.endObject();
        w.endObject();
        w.endObject();
        return w.take() + "\n";
    }

    std::string result(const std::string& session) {
        JsonWriter w;
        w.beginObject();
        w.key("type");
        w.string("result");
        w.key("subtype");
        w.string("success");
        w.key("session_id");
        w.string(session);
        w.key("is_error");
        w.boolean(false);
        w.key("duration_ms");
        w.number(below(600000));
        w.key("num_turns");
        w.number(below(50));
        w.key("total_cost_usd");
        w.number(below(1000000) / 1e7);
        w.key("result");
        w.string(words(40));
        w.endObject();
        return w.take() + "\n";
    }

    std::mt19937_64 random_;
};

// ---- The two readers ----

std::string gText;  // the file's bytes, with simdjson's padding allocated behind them

std::uint64_t visit(sj::value value);

std::uint64_t visit(sj::value value) {
    sj::json_type type;
    if (value.type().get(type)) std::abort();
    switch (type) {
        case sj::json_type::array: {
            std::uint64_t sum = 1;
            sj::array array;
            if (value.get_array().get(array)) std::abort();
            for (auto element : array) {
                if (element.error()) std::abort();
                sum += visit(element.value_unsafe());
            }
            return sum;
        }
        case sj::json_type::object: {
            std::uint64_t sum = 2;
            sj::object object;
            if (value.get_object().get(object)) std::abort();
            for (auto entry : object) {
                if (entry.error()) std::abort();
                sj::field field = std::move(entry.value_unsafe());
                std::string_view key;
                if (field.unescaped_key().get(key)) std::abort();
                sum += key.size() + visit(field.value());
            }
            return sum;
        }
        case sj::json_type::number:
            return value.raw_json_token().size();
        case sj::json_type::string: {
            std::string_view text;
            if (value.get_string().get(text)) std::abort();
            return text.size();
        }
        case sj::json_type::boolean: {
            bool flag = false;
            if (value.get_bool().get(flag)) std::abort();
            return flag ? 3 : 4;
        }
        case sj::json_type::null: {
            bool isNull = false;
            if (value.is_null().get(isNull) || !isNull) std::abort();
            return 5;
        }
    }
    return 0;
}

// One pass over every line; kept out of line so a profiler can count each reader alone
// (valgrind --tool=callgrind --toggle-collect='*rawPass*').
[[gnu::noinline]] std::uint64_t rawPass(sj::parser& parser) {
    const char* const base = gText.data();
    const std::size_t size = gText.size();
    std::uint64_t sum = 0;
    std::size_t position = 0;
    while (position < size) {
        const void* newline = std::memchr(base + position, '\n', size - position);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - base) : size;
        if (end > position) {
            sj::document doc;
            if (parser.iterate(base + position, end - position, gText.capacity() - position)
                    .get(doc)) {
                std::abort();
            }
            sj::value root;
            if (doc.get_value().get(root)) std::abort();
            sum += visit(root);
            // As any reader of outside JSON must: nothing may follow the value.
            const char* trailing = nullptr;
            if (doc.current_location().get(trailing) == simdjson::SUCCESS) std::abort();
        }
        position = end + 1;
    }
    return sum;
}

void rawOnDemand(benchmark::State& state) {
    sj::parser parser;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rawPass(parser));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gText.size()));
}

std::size_t countNodes(const JsonNode& node) {
    std::size_t count = 1;
    if (const auto* array = node.ifArray()) {
        for (const JsonNode& element : *array)
            count += countNodes(element);
    } else if (const auto* object = node.ifObject()) {
        for (const JsonMember& member : *object)
            count += countNodes(member.value);
    }
    return count;
}

std::optional<JsonLinesReader> gLines;  // over a copy of the same bytes

// Every line made a tree and dropped again, as a consumer that handles one line at a time.
[[gnu::noinline]] std::size_t treePass(JsonLinesReader& reader) {
    reader.rewind();
    std::size_t lines = 0;
    while (auto value = reader.next()) {
        benchmark::DoNotOptimize(value->kind());
        ++lines;
    }
    return lines;
}

void veltoTree(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(treePass(*gLines));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gText.size()));
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            // The best repetition: other load on the machine only ever slows a run down.
            if (run.run_type != Run::RT_Iteration || it == run.counters.end()) continue;
            double& best = rates[run.run_name.function_name];
            best = std::max(best, it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = 50;
    if (const char* env = std::getenv("VELTO_BENCH_JSON_MB"))
        megabytes = std::strtoul(env, nullptr, 10);

    std::string folderTemplate =
        (std::filesystem::temp_directory_path() / "velto-bench-json-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folderTemplate;
    const std::filesystem::path file = folder / "agent-output.jsonl";
    {
        const std::string data = Generator(20261217).file(megabytes << 20);
        std::ofstream(file, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    {
        std::ifstream in(file, std::ios::binary);
        const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
        gText.reserve(size + simdjson::SIMDJSON_PADDING);
        gText.resize(size);
        in.read(gText.data(), static_cast<std::streamsize>(size));
    }
    std::filesystem::remove_all(folder);

    gLines.emplace(gText);
    // The tree must hold what simdjson sees; count lines and values once.
    {
        JsonLinesReader& reader = *gLines;
        std::size_t lines = 0;
        std::size_t nodes = 0;
        while (auto value = reader.next()) {
            ++lines;
            nodes += countNodes(*value);
        }
        fmt::print("input: {:.1f} MB, {} lines, {} values; simdjson kernel for on-demand: {}\n",
                   static_cast<double>(gText.size()) / 1e6, lines, nodes,
                   simdjson::builtin_implementation()->name());
    }

    // VELTO_BENCH_JSON_ONCE=1: one pass of each reader and no timing, for a profiler.
    if (const char* once = std::getenv("VELTO_BENCH_JSON_ONCE"); once && *once == '1') {
        sj::parser parser;
        const std::uint64_t sum = rawPass(parser);
        const std::size_t lines = treePass(*gLines);
        fmt::print("one pass each: raw sum {}, {} lines\n", sum, lines);
        return 0;
    }

    benchmark::RegisterBenchmark("JsonLines/simdjsonOnDemandVisit", rawOnDemand)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(8);
    benchmark::RegisterBenchmark("JsonLines/veltoJsonNodeTree", veltoTree)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(8);
    // Repetitions of the two readers interleave, so both see the same machine load.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double raw = reporter.rates["JsonLines/simdjsonOnDemandVisit"];
    const double ours = reporter.rates["JsonLines/veltoJsonNodeTree"];
    if (raw > 0 && ours > 0) {
        fmt::print("best of the repetitions:\n");
        fmt::print("simdjson on-demand visit: {:.0f} MB/s\n", raw / 1e6);
        fmt::print("velto JsonNode tree:      {:.0f} MB/s\n", ours / 1e6);
        fmt::print("ratio ours/raw:           {:.2f}\n", ours / raw);
    }
    return 0;
}
