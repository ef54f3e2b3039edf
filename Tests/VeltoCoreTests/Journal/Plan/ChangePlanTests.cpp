#include "VeltoCore/Journal/Plan/ChangePlan.hpp"

#include <gtest/gtest.h>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

using namespace std::chrono;
using storage::RelativePath;

const base::Uuid kPlanId = *base::Uuid::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
const base::Uuid kBubble = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
const PlanTime kCreated{sys_days{2025y / 3 / 1} + 8h};

constexpr const char* kMinimal =
    R"({"createdAt":"2025-03-01T08:00:00Z","fixups":[],"id":"ABCDEF01-2345-4678-89AB-CDEF01234567",)"
    R"("initiator":"user","kind":"move","preconditions":[],"scopes":[],"steps":[],"subjects":[],)"
    R"("title":"移动"})";

ChangePlan minimalPlan() {
    return ChangePlan(kPlanId, ChangeKind::move, "移动", ChangeInitiator::user, kCreated);
}

// `kMinimal` with one member replaced, added (value given) or removed (value empty).
std::string withMember(const std::string& key, const std::string& value) {
    base::JsonNode node = base::JsonReader::parse(kMinimal);
    base::JsonObject& object = node.asObject();
    if (value.empty()) {
        object.erase(key);
    } else {
        object.set(key, base::JsonReader::parse(value));
    }
    return base::JsonWriter::write(node);
}

// A whole run result as a plan stores it, with one member of the result removed.
std::string runWithout(const std::string& key) {
    base::JsonWriter writer;
    airunfixture::result().encode(writer, AIRunDateForm::record);
    base::JsonNode node = base::JsonReader::parse(writer.take());
    node.asObject().erase(key);
    return base::JsonWriter::write(node);
}

TEST(ChangePlan, MinimalPlanHasTheTenKeysAndEmptyLists) {
    EXPECT_EQ(minimalPlan().encode(), kMinimal);
    ChangePlan back = ChangePlan::decode(kMinimal);
    EXPECT_EQ(back.id, kPlanId);
    EXPECT_EQ(back.createdAt, kCreated);
    EXPECT_EQ(back.encode(), kMinimal);
}

TEST(ChangePlan, BuilderStartDropsRepeatedSubjects) {
    base::Uuid other = base::Uuid::random();
    ChangePlan plan(kPlanId, ChangeKind::create, "t", ChangeInitiator::ai, kCreated,
                    {kBubble, other, kBubble});
    EXPECT_EQ(plan.subjects, (std::vector<base::Uuid>{kBubble, other}));
    EXPECT_TRUE(plan.scopes.empty() && plan.steps.empty() && plan.fixups.empty());
    EXPECT_FALSE(plan.libraryMove || plan.aiRun || plan.legacy || plan.retiresLegacyAdoption ||
                 plan.noticeOnly);
}

TEST(ChangePlan, FullPlanRoundTripsWithSortedTopLevelKeys) {
    ChangePlan plan(kPlanId, ChangeKind::undo, "撤销 a/b", ChangeInitiator::ai, kCreated + 999ms,
                    {kBubble});
    plan.scopes = {"/data/Velto Store/bubbles", "/data/inbox"};
    PlanPrecondition precondition;
    precondition.path = StoredPath::scope(1, RelativePath("x"));
    plan.preconditions.push_back(precondition);
    PlanStep step{PlanStep::Kind::write, StoredPath::bubble(kBubble, RelativePath("skill.md"))};
    step.content = StepContent::inlineBytes({'#', ' ', 'a'});
    plan.steps.push_back(step);
    plan.fixups.push_back(PathFixup{kBubble, "/lib/a", "/lib/b"});
    plan.libraryMove =
        LibraryMove{kBubble,      "/old",           "/new", "/s/old", "/s/new", "/s/settings.json",
                    std::nullopt, "/s/locator.json"};
    plan.aiRun = airunfixture::result();
    plan.aiRun->snapshot.createdAt = kCreated;
    plan.legacy = LegacyOrigin{LegacyOrigin::Status::rolledBack, 3, 7, "x.json", "h"};
    plan.retiresLegacyAdoption = LegacyAdoptionFile{"/inbox/c/adoption.json", "h2"};
    plan.noticeOnly = ChangeResolution{ChangeAttentionAction::keep, "r", true, kCreated};

    std::string json = plan.encode();
    const char* order[] = {"aiRun",
                           "createdAt",
                           "fixups",
                           "id",
                           "initiator",
                           "kind",
                           "legacy",
                           "libraryMove",
                           "noticeOnly",
                           "preconditions",
                           "retiresLegacyAdoption",
                           "scopes",
                           "steps",
                           "subjects",
                           "title"};
    base::JsonNode node = base::JsonReader::parse(json);
    ASSERT_EQ(node.asObject().size(), 15u);
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(node.asObject().members()[i].key, order[i]);

    EXPECT_NE(json.find(R"("kind":"fileArea")"), std::string::npos);
    EXPECT_NE(json.find(R"("createdAt":"2025-03-01T08:00:00Z")"), std::string::npos);
    EXPECT_NE(
        json.find(R"("notices":["注意"],"snapshot":{"bubble":)"
                  R"("0A1B2C3D-0000-4000-8000-00000000BEEF","createdAt":"2025-03-01T08:00:00Z",)"),
        std::string::npos)
        << json;
    EXPECT_NE(
        json.find(
            R"("scopes":["file:\/\/\/data\/Velto%20Store\/bubbles","file:\/\/\/data\/inbox"])"),
        std::string::npos);
    EXPECT_NE(
        json.find(
            R"("legacy":{"file":"x.json","schema":3,"sequence":7,"sha256":"h","status":"rolledBack"})"),
        std::string::npos);
    EXPECT_NE(
        json.find(
            R"("retiresLegacyAdoption":{"file":"file:\/\/\/inbox\/c\/adoption.json","sha256":"h2"})"),
        std::string::npos);
    EXPECT_NE(json.find(R"("libraryMove":{"from":"file:\/\/\/old\/","id":)"), std::string::npos);
    EXPECT_EQ(json.find("\"state\""), std::string::npos);
    EXPECT_NE(json.find(R"("title":"撤销 a\/b")"), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);

    ChangePlan back = ChangePlan::decode(json);
    EXPECT_EQ(back.kind, ChangeKind::fileArea);
    EXPECT_EQ(back.createdAt, kCreated);
    EXPECT_EQ(back.scopes, plan.scopes);
    EXPECT_EQ(back.subjects, plan.subjects);
    EXPECT_EQ(back.preconditions, plan.preconditions);
    EXPECT_EQ(back.steps, plan.steps);
    EXPECT_EQ(back.fixups, plan.fixups);
    EXPECT_EQ(back.libraryMove, plan.libraryMove);
    EXPECT_EQ(back.aiRun, plan.aiRun);
    EXPECT_EQ(back.legacy, plan.legacy);
    EXPECT_EQ(back.retiresLegacyAdoption, plan.retiresLegacyAdoption);
    EXPECT_EQ(back.noticeOnly, plan.noticeOnly);
    EXPECT_EQ(back.encode(), json);
}

TEST(ChangePlan, ReadsLeniently) {
    // Either case of UUIDs, null optionals, unknown keys dropped, "undo" kept as read.
    base::JsonNode node = base::JsonReader::parse(withMember("legacy", "null"));
    node.asObject().set("id", "abcdef01-2345-4678-89ab-cdef01234567");
    node.asObject().set("version", 2);
    node.asObject().set("kind", "undo");
    node.asObject().set("subjects", base::JsonNode::Array{"00000000-0000-4000-8000-00000000000a"});
    ChangePlan plan = ChangePlan::decode(base::JsonWriter::write(node));
    EXPECT_EQ(plan.id, kPlanId);
    EXPECT_EQ(plan.kind, ChangeKind::undo);
    EXPECT_FALSE(plan.legacy);
    std::string written = plan.encode();
    EXPECT_EQ(written.find("version"), std::string::npos);
    EXPECT_EQ(written.find("legacy"), std::string::npos);
    EXPECT_NE(written.find(R"("kind":"fileArea")"), std::string::npos);
    EXPECT_NE(written.find("00000000-0000-4000-8000-00000000000A"), std::string::npos);
}

TEST(ChangePlan, LocationsAreWrittenAsGivenWithNoAliasRules) {
    // Linux has no "/private" spellings: nothing is folded or unfolded in a plan.
    ChangePlan plan = minimalPlan();
    plan.scopes = {"/private/var/folders/x", "/var/folders/x", "/tmp/a", "/private/tmp/a"};
    plan.fixups.push_back(PathFixup{kBubble, "/private/tmp/lib/a", "/tmp/lib/b"});
    std::string json = plan.encode();
    EXPECT_NE(
        json.find(R"("scopes":["file:\/\/\/private\/var\/folders\/x","file:\/\/\/var\/folders\/x",)"
                  R"("file:\/\/\/tmp\/a","file:\/\/\/private\/tmp\/a"])"),
        std::string::npos)
        << json;
    ChangePlan back = ChangePlan::decode(json);
    EXPECT_EQ(back.scopes, plan.scopes);
    EXPECT_EQ(back.fixups, plan.fixups);
}

TEST(ChangePlan, ScopesAndFixupsAreWrittenBackAsRead) {
    // A folder URL read with a trailing "/" keeps it; one read without gains none.
    std::string scopes = R"(["file:\/\/\/a\/b\/","file:\/\/\/a\/c","file:\/\/\/"])";
    std::string fixups = R"([{"newPath":"file:\/\/\/lib\/new\/","oldPath":"file:\/\/\/lib\/old",)"
                         R"("uuid":"00000000-0000-4000-8000-00000000000A"}])";
    base::JsonNode node = base::JsonReader::parse(withMember("fixups", fixups));
    node.asObject().set("scopes", base::JsonReader::parse(scopes));
    ChangePlan plan = ChangePlan::decode(base::JsonWriter::write(node));
    std::string json = plan.encode();
    EXPECT_EQ(ChangePlan::decode(json).encode(), json);
    EXPECT_NE(json.find(R"("scopes":)" + scopes), std::string::npos) << json;
    EXPECT_NE(json.find(R"("fixups":)" + fixups), std::string::npos) << json;
    EXPECT_EQ(plan.scopes[0], "/a/b/");
    EXPECT_EQ(plan.scopes[1], "/a/c");
}

TEST(ChangePlan, ScopeIndexesAreCheckedWhenResolved) {
    std::string step = R"([{"kind":"mkdir","path":{"base":{"scope":{"_0":3}},"relative":"a"}}])";
    ChangePlan plan = ChangePlan::decode(withMember("steps", step));
    plan.scopes = {"/a", "/b"};
    EXPECT_EQ(plan.scopeFolder(1, "/x"), "/b");
    for (std::int64_t index : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{3},
                               std::numeric_limits<std::int64_t>::min()}) {
        try {
            plan.scopeFolder(index, "/x");
            ADD_FAILURE() << index;
        } catch (const JournalError& error) {
            EXPECT_EQ(error, JournalError::unsafePath("/x"));
        }
    }
}

TEST(ChangePlan, HostileInputsFailCleanly) {
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        const char* path;
    };
    using K = DecodingError::Kind;
    std::vector<Case> cases;
    for (const char* key : {"id", "kind", "title", "initiator", "createdAt", "scopes", "subjects",
                            "preconditions", "steps", "fixups"}) {
        cases.push_back({withMember(key, ""), K::keyNotFound, key});
        cases.push_back({withMember(key, "null"), K::valueNotFound, key});
        cases.push_back({withMember(key, "{}"), K::typeMismatch, key});
    }
    const std::string lib = R"({"base":{"library":{}},"relative":"a"})";
    const std::vector<std::tuple<std::string, std::string, K, const char*>> more = {
        {"id", R"("ABCDEF01-2345-4678-89AB-CDEF0123456")", K::dataCorrupted, "id"},
        {"id", R"("{ABCDEF01-2345-4678-89AB-CDEF01234567}")", K::dataCorrupted, "id"},
        {"kind", R"("Move")", K::dataCorrupted, "kind"},
        {"initiator", R"("bot")", K::dataCorrupted, "initiator"},
        {"createdAt", R"("2025-03-01 08:00:00")", K::dataCorrupted, "createdAt"},
        {"createdAt", R"("2025-13-01T08:00:00Z")", K::dataCorrupted, "createdAt"},
        {"createdAt", "1740816000", K::typeMismatch, "createdAt"},
        {"title", "[\"a\"]", K::typeMismatch, "title"},
        {"scopes", R"(["/tmp/a"])", K::dataCorrupted, "scopes.0"},
        {"scopes", R"(["file:///a","https://x/"])", K::dataCorrupted, "scopes.1"},
        {"scopes", R"(["file:///a%00b"])", K::dataCorrupted, "scopes.0"},
        {"scopes", "[null]", K::valueNotFound, "scopes.0"},
        {"subjects", R"(["x"])", K::dataCorrupted, "subjects.0"},
        {"subjects", "[1]", K::typeMismatch, "subjects.0"},
        {"preconditions", "[{}]", K::keyNotFound, "preconditions.0.path"},
        {"steps", "[{\"kind\":\"move\"}]", K::keyNotFound, "steps.0.path"},
        {"steps", "[{\"kind\":\"write\",\"path\":" + lib + ",\"permissions\":65536}]",
         K::dataCorrupted, "steps.0.permissions"},
        {"steps",
         "[{\"kind\":\"write\",\"path\":{\"base\":{\"scope\":{\"_0\":\"0\"}},\"relative\":\"\"}}]",
         K::typeMismatch, "steps.0.path.base.scope._0"},
        {"steps", "[{\"kind\":\"write\",\"path\":{\"base\":{},\"relative\":\"\"}}]",
         K::typeMismatch, "steps.0.path.base"},
        {"fixups", R"([{"uuid":"00000000-0000-4000-8000-000000000001","oldPath":"file:///a"}])",
         K::keyNotFound, "fixups.0.newPath"},
        {"libraryMove", "{}", K::keyNotFound, "libraryMove.id"},
        {"aiRun", runWithout("notices"), K::keyNotFound, "aiRun.notices"},
        {"aiRun", R"({"snapshot":{},"changes":[],"after":[],"notices":[]})", K::keyNotFound,
         "aiRun.snapshot.id"},
        {"legacy", R"({"status":"ended-kept","schema":1,"file":"f","sha256":"s"})",
         K::dataCorrupted, "legacy.status"},
        {"retiresLegacyAdoption", R"({"file":"not a url","sha256":"s"})", K::dataCorrupted,
         "retiresLegacyAdoption.file"},
        {"noticeOnly", R"({"action":"keep","reason":"","automatic":true})", K::keyNotFound,
         "noticeOnly.at"},
    };
    for (const auto& [key, value, kind, path] : more)
        cases.push_back({withMember(key, value), kind, path});
    cases.push_back({"[]", K::typeMismatch, ""});
    cases.push_back({"", K::dataCorrupted, ""});
    cases.push_back({"{\"id\":", K::dataCorrupted, ""});
    cases.push_back({std::string(100000, '[') + std::string(100000, ']'), K::dataCorrupted, ""});

    for (const Case& c : cases) {
        try {
            ChangePlan::decode(c.json);
            ADD_FAILURE() << "read: " << c.json.substr(0, 200);
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json.substr(0, 200) << "\n" << error.what();
            EXPECT_EQ(error.pathText(), c.path) << c.json.substr(0, 200);
        }
    }

    for (const char* relative : {"..", "a/../b", "a//b", "/a", "a/"}) {
        std::string step =
            std::string(R"([{"kind":"mkdir","path":{"base":{"library":{}},"relative":")") +
            relative + "\"}}]";
        try {
            ChangePlan::decode(withMember("steps", step));
            ADD_FAILURE() << relative;
        } catch (const storage::StorageError& error) {
            EXPECT_EQ(error.kind(), storage::StorageError::Kind::invalidRelativePath);
            EXPECT_EQ(error.text(), relative);
        }
    }
}

}  // namespace
}  // namespace velto::core
