#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"

namespace velto::core {
namespace {
namespace airunsnapshottests {

namespace fs = std::filesystem;
using Entry = AIRunSnapshot::Entry;
using Kind = AIRunSnapshot::Entry::Kind;
using namespace airunfixture;

const std::string kA = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kB = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string kRunLower = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

// The JSON text of `value`'s member `key` replaced by `json` (removed when empty).
std::string withMember(const std::string& text, const std::vector<std::string>& where,
                       const std::string& key, const std::string& json) {
    base::JsonNode node = base::JsonReader::parse(text);
    base::JsonNode* at = &node;
    for (const std::string& step : where) {
        if (at->isArray()) {
            at = &at->asArray()[std::stoul(step)];
        } else {
            at = at->asObject().find(step);
        }
    }
    if (json.empty()) {
        at->asObject().erase(key);
    } else {
        at->asObject().set(key, base::JsonReader::parse(json));
    }
    return base::JsonWriter::write(node);
}

TEST(AIRunSnapshot, InternalRootsAreTheRootsAfterTheFirstWhoseParentIsTheStoreRoot) {
    struct Case {
        const char* name;
        std::string directory;
        std::vector<fs::path> roots;
        std::vector<fs::path> onLinux;
        std::vector<fs::path> withPrivateFolding;
    };
    const std::string run = "/runs/" + kRunLower;
    const Case cases[] = {
        {"two internal folders, A's first",
         "/s/bubbles/" + kA + run,
         {"/lib/研究", "/s/bubbles/" + kA, "/s/bubbles/" + kB + "/", "/elsewhere/granted"},
         {"/s/bubbles/" + kA, "/s/bubbles/" + kB + "/"},
         {"/s/bubbles/" + kA, "/s/bubbles/" + kB + "/"}},
        {"a run folder written as a folder URL",
         "/s/bubbles/" + kA + run + "/",
         {"/lib/研究", "/s/bubbles/" + kA + "/"},
         {"/s/bubbles/" + kA + "/"},
         {"/s/bubbles/" + kA + "/"}},
        {"a root under /private/var, the store under /var",
         "/var/s/bubbles/" + kA + run,
         {"/lib", "/private/var/s/bubbles/" + kB},
         {},
         {"/private/var/s/bubbles/" + kB}},
        {"a root under /var, the store under /private/var",
         "/private/var/s/bubbles/" + kA + run,
         {"/lib", "/var/s/bubbles/" + kB},
         {},
         {"/var/s/bubbles/" + kB}},
        {"the store root itself",
         "/s/bubbles/" + kA + run,
         {"/lib", "/s/bubbles", "/s/bubbles/"},
         {},
         {}},
        {"only the Bubble folder, lying in the store root",
         "/s/bubbles/" + kA + run,
         {"/s/bubbles/" + kB},
         {},
         {}},
        {"the first root is never kept",
         "/s/bubbles/" + kA + run,
         {"/s/bubbles/" + kB, "/elsewhere"},
         {},
         {}},
        {"no roots", "/s/bubbles/" + kA + run, {}, {}, {}},
        {"a folder below an internal folder",
         "/s/bubbles/" + kA + run,
         {"/lib", "/s/bubbles/" + kA + "/模板"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        AIRunSnapshot value = snapshot();
        value.directory = c.directory;
        value.roots = c.roots;
        EXPECT_EQ(value.internalRoots(), c.onLinux) << c.name;
        EXPECT_EQ(value.internalRoots(storage::PathAliasTable::macOS()), c.withPrivateFolding)
            << c.name;
    }
}

Entry file(std::optional<std::string> hash) {
    Entry entry = fileEntry("/lib/a.md", "a");
    entry.hash = std::move(hash);
    return entry;
}

Entry ofKind(Kind kind) {
    Entry entry = folderEntry("/lib/x");
    entry.kind = kind;
    return entry;
}

TEST(AIRunSnapshotEntry, SameContentComparesWhatShowsContent) {
    struct Case {
        const char* name;
        Entry a;
        Entry b;
        bool same;
    };
    const std::string h1(64, '1'), h2(64, '2');
    std::vector<Case> cases;
    {
        Entry b = file(h1);
        b.modified += 10;
        b.identity = "1:2:3:4";
        cases.push_back({"equal hashes, other times and identity", file(h1), b, true});
        Entry c = b;
        c.hash.reset();
        cases.push_back({"the same two files, one hash missing", file(h1), c, false});
        cases.push_back({"different hashes", file(h1), file(h2), false});
    }
    {
        Entry b = file(std::nullopt);
        b.size += 1;
        cases.push_back(
            {"no hashes, equal time and identity, other size", file(std::nullopt), b, false});
        cases.push_back(
            {"no hashes, equal time and identity", file(std::nullopt), file(std::nullopt), true});
        Entry c = file(std::nullopt);
        c.identity = "1:2:3:4";
        cases.push_back({"no hashes, other identity", file(std::nullopt), c, false});
        Entry d = file(std::nullopt);
        d.modified += 0.5;
        cases.push_back({"one hash, other time", file(h1), d, false});
    }
    {
        Entry b = file(h1);
        b.path = "/elsewhere/b.md";
        b.clone.reset();
        b.changed = 5.0;
        cases.push_back({"path, clone and change time never count", file(h1), b, true});
        Entry c = file(h1);
        c.permissions = 0600;
        cases.push_back({"other permissions", file(h1), c, false});
    }
    {
        Entry b = ofKind(Kind::directory);
        b.size = 4096;
        b.modified += 100;
        b.changed = 7.0;
        b.identity = "9:9:9:9";
        cases.push_back({"folders differing in size and times", ofKind(Kind::directory), b, true});
        Entry c = ofKind(Kind::directory);
        c.permissions = 0700;
        cases.push_back({"folders with other permissions", ofKind(Kind::directory), c, false});
    }
    {
        Entry b = ofKind(Kind::symbolicLink);
        b.modified += 100;
        b.identity = "9:9:9:9";
        cases.push_back(
            {"links of equal size without hashes", ofKind(Kind::symbolicLink), b, true});
        Entry c = ofKind(Kind::symbolicLink);
        c.hash = h1;
        cases.push_back(
            {"a link with a hash and one without", ofKind(Kind::symbolicLink), c, false});
        Entry d = ofKind(Kind::symbolicLink);
        d.size += 1;
        cases.push_back({"links of other sizes", ofKind(Kind::symbolicLink), d, false});
    }
    cases.push_back({"other kinds", ofKind(Kind::other), ofKind(Kind::symbolicLink), false});
    cases.push_back({"a file and a folder", file(std::nullopt), ofKind(Kind::directory), false});

    for (const Case& c : cases) {
        EXPECT_EQ(c.a.sameContent(c.b), c.same) << c.name;
        EXPECT_EQ(c.b.sameContent(c.a), c.same) << c.name << " (reversed)";
    }
}

TEST(AIRunSnapshotEntry, SameStatNeedsBothChangeTimesAndEqualStatus) {
    struct Case {
        const char* name;
        void (*change)(Entry&);
        bool same;
    };
    const Case cases[] = {
        {"equal", [](Entry&) {}, true},
        {"no change time", [](Entry& e) { e.changed.reset(); }, false},
        {"hash, path and clone never count",
         [](Entry& e) {
             e.hash.reset();
             e.path = "/other";
             e.clone = "x";
         },
         true},
        {"change time", [](Entry& e) { *e.changed = std::nextafter(*e.changed, 0.0); }, false},
        {"modification time", [](Entry& e) { e.modified = std::nextafter(e.modified, 0.0); },
         false},
        {"size", [](Entry& e) { e.size += 1; }, false},
        {"identity", [](Entry& e) { e.identity = "1:2:3:4"; }, false},
        {"permissions", [](Entry& e) { e.permissions = 0600; }, false},
        {"kind", [](Entry& e) { e.kind = Kind::other; }, false},
    };
    for (const Case& c : cases) {
        const Entry a = fileEntry("/lib/a.md", "a");
        Entry b = a;
        c.change(b);
        EXPECT_EQ(a.sameStat(b), c.same) << c.name;
        EXPECT_EQ(b.sameStat(a), c.same) << c.name << " (reversed)";
    }
    Entry both = fileEntry("/lib/a.md", "a");
    both.changed.reset();
    EXPECT_FALSE(both.sameStat(both));
}

TEST(AIRunSnapshot, TheManifestHasItsExactText) {
    AIRunSnapshot value = snapshot();
    value.entries = {folderEntry("/lib/研究"), fileEntry("/lib/研究/a b.md", "a")};
    const std::string text = value.manifestJson();
    EXPECT_EQ(
        text,
        R"({"bubble":"0A1B2C3D-0000-4000-8000-00000000BEEF","createdAt":789004803.25,)"
        R"("directory":"file:\/\/\/pkg\/bubbles\/0a1b2c3d-0000-4000-8000-00000000beef\/runs\/)"
        R"(5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d\/","elapsed":0.125,"entries":[)"
        R"({"identity":"2049:99:0:0","kind":"directory","modified":1767312001,)"
        R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6","permissions":493,"size":96},)"
        R"({"changed":1767312004.25,"clone":"clones\/0\/a b.md","hash":")" +
            std::string(64, 'a') +
            R"(","identity":"2049:1234:1767312000:17","kind":"file","modified":1767312003.5,)"
            R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/a%20b.md","permissions":420,"size":12}],)"
            R"("id":"5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D","library":"file:\/\/\/lib\/",)"
            R"("roots":["file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/",)"
            R"("file:\/\/\/pkg\/bubbles\/0a1b2c3d-0000-4000-8000-00000000beef\/"],)"
            R"("temporaryDirectory":)"
            R"("file:\/\/\/tmp\/velto-run-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D\/"})");
    EXPECT_EQ(AIRunSnapshot::fromManifest(text), value);
    EXPECT_EQ(AIRunSnapshot::fromManifest(text).manifestJson(), text);
}

TEST(AIRunSnapshot, CreatedAtKeepsItsFractionInAManifestAndNotInARecord) {
    const AIRunSnapshot value = snapshot();
    const AIRunSnapshot read = AIRunSnapshot::fromManifest(value.manifestJson());
    EXPECT_EQ(read.createdAt, createdAt());

    base::JsonWriter writer(PlanJson::writeOptions());
    value.encode(writer, AIRunDateForm::record);
    const std::string recordText = writer.take();
    EXPECT_NE(recordText.find(R"("createdAt":"2026-01-02T00:00:03Z")"), std::string::npos);
    const base::JsonNode node = PlanJson::parse(recordText);
    const AIRunSnapshot back = AIRunSnapshot::decode(PlanJsonValue(node), AIRunDateForm::record);
    EXPECT_EQ(back.createdAt, std::chrono::floor<std::chrono::seconds>(createdAt()));

    // Each document reads only its own date form.
    EXPECT_THROW((void)AIRunSnapshot::decode(PlanJsonValue(node), AIRunDateForm::manifest),
                 DecodingError);
    const base::JsonNode manifest = PlanJson::parse(value.manifestJson());
    EXPECT_THROW((void)AIRunSnapshot::decode(PlanJsonValue(manifest), AIRunDateForm::record),
                 DecodingError);
}

TEST(AIRunSnapshot, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    AIRunSnapshot value = snapshot();
    value.entries = {folderEntry("/lib/x")};
    const std::string text = value.manifestJson();
    EXPECT_EQ(text.find("\"hash\""), std::string::npos);
    EXPECT_EQ(text.find("\"clone\""), std::string::npos);
    EXPECT_EQ(text.find("\"changed\""), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);

    std::string nulls = text;
    for (const char* key : {"hash", "clone", "changed"})
        nulls = withMember(nulls, {"entries", "0"}, key, "null");
    const AIRunSnapshot read = AIRunSnapshot::fromManifest(nulls);
    EXPECT_EQ(read, value);
    EXPECT_EQ(read.manifestJson(), text);
}

TEST(AIRunSnapshot, UnknownKeysAreIgnoredAndGoneWhenWrittenAgain) {
    const std::string text = snapshot().manifestJson();
    std::string extended = withMember(text, {}, "future", R"({"a":[1]})");
    extended = withMember(extended, {"entries", "1"}, "xattrs", R"(["com.apple.x"])");
    ASSERT_NE(extended, text);
    const AIRunSnapshot read = AIRunSnapshot::fromManifest(extended);
    EXPECT_EQ(read, snapshot());
    EXPECT_EQ(read.manifestJson(), text);
}

TEST(AIRunSnapshot, UuidsReadInEitherCaseAndAreWrittenInUpperCase) {
    const std::string text = snapshot().manifestJson();
    std::string lower = withMember(text, {}, "id", "\"" + kRunLower + "\"");
    lower = withMember(lower, {}, "bubble", R"("0a1B2c3D-0000-4000-8000-00000000beef")");
    const AIRunSnapshot read = AIRunSnapshot::fromManifest(lower);
    EXPECT_EQ(read.id, kRun);
    EXPECT_EQ(read.bubble, kBubble);
    EXPECT_EQ(read.manifestJson(), text);
}

TEST(AIRunSnapshot, AnythingMalformedMakesTheWholeManifestUnreadable) {
    struct Case {
        std::vector<std::string> where;
        std::string key;
        std::string json;  // empty: the key is removed
    };
    std::vector<Case> cases;
    for (const char* key : {"id", "library", "bubble", "directory", "temporaryDirectory",
                            "createdAt", "roots", "entries", "elapsed"}) {
        cases.push_back({{}, key, ""});
        cases.push_back({{}, key, "null"});
    }
    for (const char* key : {"path", "kind", "size", "modified", "identity", "permissions"})
        cases.push_back({{"entries", "1"}, key, ""});
    const std::vector<std::pair<std::string, std::string>> top = {
        {"id", R"("5A4B3C2D1E0F4A9B8C7D6E5F4A3B2C1D")"},
        {"id", R"("{5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D}")"},
        {"bubble", "7"},
        {"library", R"("/lib/")"},
        {"library", R"("http://host/lib/")"},
        {"directory", R"("file://host/pkg/")"},
        {"temporaryDirectory", R"("file:///tmp/a%2")"},
        {"createdAt", R"("2026-01-02T00:00:03Z")"},
        {"createdAt", "1e400"},
        {"roots", R"("file:///lib/")"},
        {"roots", "[1]"},
        {"entries", "{}"},
        {"elapsed", R"("0.5")"},
        {"elapsed", "1e400"},
    };
    for (const auto& [key, json] : top)
        cases.push_back({{}, key, json});
    const std::vector<std::pair<std::string, std::string>> entry = {
        {"kind", R"("dir")"}, {"kind", R"("File")"},    {"kind", R"("symboliclink")"},
        {"kind", "1"},        {"size", "1.5"},          {"size", "9223372036854775808"},
        {"size", R"("12")"},  {"modified", "true"},     {"identity", "2049"},
        {"hash", "[]"},       {"permissions", "65536"}, {"permissions", "-1"},
        {"clone", "{}"},      {"changed", R"("1")"},    {"path", R"("file:///lib/a?b=c")"},
    };
    for (const auto& [key, json] : entry)
        cases.push_back({{"entries", "1"}, key, json});

    const std::string text = snapshot().manifestJson();
    for (const Case& c : cases) {
        const std::string bad = withMember(text, c.where, c.key, c.json);
        EXPECT_THROW((void)AIRunSnapshot::fromManifest(bad), DecodingError)
            << c.key << " " << c.json;
    }
    EXPECT_THROW((void)AIRunSnapshot::fromManifest("[]"), DecodingError);
    EXPECT_THROW((void)AIRunSnapshot::fromManifest("{"), DecodingError);

    // The widest values that fit are read.
    std::string wide = withMember(text, {"entries", "1"}, "permissions", "65535");
    wide = withMember(wide, {"entries", "1"}, "size", "-9223372036854775808");
    wide = withMember(wide, {}, "elapsed", "3");
    const AIRunSnapshot read = AIRunSnapshot::fromManifest(wide);
    EXPECT_EQ(read.entries[1].permissions, 65535);
    EXPECT_EQ(read.entries[1].size, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read.elapsed, 3.0);
}

TEST(AIRunSnapshot, ANumberThatIsNotFiniteIsNeverWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        void (*change)(AIRunResult&, double);
        double value;
    };
    const Case cases[] = {
        {"elapsed", [](AIRunResult& r, double v) { r.snapshot.elapsed = v; }, nan},
        {"modified", [](AIRunResult& r, double v) { r.snapshot.entries[1].modified = v; }, inf},
        {"changed", [](AIRunResult& r, double v) { r.snapshot.entries[1].changed = v; }, -inf},
        {"after", [](AIRunResult& r, double v) { r.after[0].modified = v; }, nan},
        {"change", [](AIRunResult& r, double v) { r.changes[1].after->modified = v; }, inf},
    };
    for (const Case& c : cases) {
        AIRunResult value = result();
        c.change(value, c.value);
        EXPECT_THROW((void)value.json(), base::JsonError) << c.name;
        base::JsonWriter writer(PlanJson::writeOptions());
        EXPECT_THROW(value.encode(writer, AIRunDateForm::record), base::JsonError) << c.name;
    }
    AIRunSnapshot manifest = snapshot();
    manifest.elapsed = nan;
    EXPECT_THROW((void)manifest.manifestJson(), base::JsonError);
}

TEST(AIRunChange, KindsAreTheirCaseNamesAndSidesAreOptional) {
    const Entry entry = fileEntry("/lib/a.md", "a");
    const AIRunChange changes[] = {
        {AIRunChange::Kind::added, std::nullopt, entry},
        {AIRunChange::Kind::modified, entry, entry},
        {AIRunChange::Kind::deleted, entry, std::nullopt},
        {AIRunChange::Kind::moved, entry, folderEntry("/lib/b")},
    };
    const char* names[] = {"added", "modified", "deleted", "moved"};
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const std::string text = PlanJson::encode(changes[i]);
        EXPECT_TRUE(text.starts_with(changes[i].after ? R"({"after":)" : R"({"before":)")) << text;
        EXPECT_NE(text.find(std::string(R"("kind":")") + names[i] + "\""), std::string::npos);
        EXPECT_EQ(text.find("null"), std::string::npos);
        EXPECT_EQ(PlanJson::decode<AIRunChange>(text), changes[i]);
        EXPECT_EQ(AIRunChange::kindNamed(names[i]), changes[i].kind);
        EXPECT_EQ(AIRunChange::kindText(changes[i].kind), names[i]);
    }
    EXPECT_EQ(PlanJson::decode<AIRunChange>(R"({"kind":"deleted","before":null,"after":null})"),
              (AIRunChange{AIRunChange::Kind::deleted, std::nullopt, std::nullopt}));
    for (const char* bad : {R"({"kind":"Added"})", R"({"kind":"add"})", R"({"before":null})",
                            R"({"kind":"moved","after":{"kind":"file"}})", R"({"kind":null})"}) {
        EXPECT_THROW((void)PlanJson::decode<AIRunChange>(bad), DecodingError) << bad;
    }
    EXPECT_FALSE(AIRunChange::kindNamed("Moved"));
}

TEST(AIRunResult, TheRecordIDIsTheSnapshotsID) {
    AIRunResult value = result();
    EXPECT_EQ(value.recordID(), kRun);
    value.snapshot.id = kBubble;
    EXPECT_EQ(value.recordID(), kBubble);
}

TEST(AIRunResult, RoundTripsInBothDateForms) {
    const AIRunResult value = result();
    const std::string text = value.json();
    EXPECT_TRUE(text.starts_with(R"({"after":[)")) << text;
    EXPECT_NE(text.find(R"("notices":["注意"],"snapshot":{"bubble":)"), std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":789004803.25,)"), std::string::npos);
    EXPECT_EQ(AIRunResult::fromJson(text), value);
    EXPECT_EQ(AIRunResult::fromJson(text).json(), text);

    base::JsonWriter writer(PlanJson::writeOptions());
    value.encode(writer, AIRunDateForm::record);
    const std::string recordText = writer.take();
    const base::JsonNode node = PlanJson::parse(recordText);
    AIRunResult expected = value;
    expected.snapshot.createdAt = std::chrono::floor<std::chrono::seconds>(createdAt());
    EXPECT_EQ(AIRunResult::decode(PlanJsonValue(node), AIRunDateForm::record), expected);
}

TEST(AIRunResult, EveryMemberIsRequiredAndUnknownOnesAreDropped) {
    AIRunResult empty = result();
    empty.changes.clear();
    empty.after.clear();
    empty.notices.clear();
    const std::string text = empty.json();
    EXPECT_NE(text.find(R"({"after":[],"changes":[],"notices":[],"snapshot":)"), std::string::npos);
    EXPECT_EQ(AIRunResult::fromJson(text), empty);
    for (const char* key : {"snapshot", "changes", "after", "notices"}) {
        EXPECT_THROW((void)AIRunResult::fromJson(withMember(text, {}, key, "")), DecodingError)
            << key;
        EXPECT_THROW((void)AIRunResult::fromJson(withMember(text, {}, key, "null")), DecodingError)
            << key;
    }
    const std::string full = result().json();
    for (const auto& [where, key, json] :
         std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
             {{}, "notices", "[1]"},
             {{}, "changes", R"([{"kind":"renamed"}])"},
             {{"after", "0"}, "kind", R"("Directory")"},
             {{"snapshot"}, "elapsed", ""},
             {{"changes", "0", "before"}, "identity", "null"},
         }) {
        EXPECT_THROW((void)AIRunResult::fromJson(withMember(full, where, key, json)), DecodingError)
            << key << " " << json;
    }
    const std::string extended =
        withMember(withMember(full, {}, "runDuration", "3"), {"changes", "0"}, "reason", R"("x")");
    EXPECT_EQ(AIRunResult::fromJson(extended).json(), full);
}

}  // namespace airunsnapshottests
}  // namespace
}  // namespace velto::core
