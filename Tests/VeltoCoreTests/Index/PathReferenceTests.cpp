#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Index/PathReference.hpp"
#include "VeltoCore/Index/PathReferenceParser.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::pathreferencetest {
namespace {

constexpr std::string_view kProject = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr std::string_view kGone = "0D000000-0000-4000-8000-000000000000";

// A document with a byte-order mark, CRLF lines, Chinese names, a JSON-escaped literal, a
// variable literal and an unresolved one.
const std::string kDocument =
    "\xEF\xBB\xBF"
    "见 /Lib/项目/a.md\r\n"
    "JSON: \"\\/Lib\\/项目\"\r\n"
    "变量 $DATA/表.csv\r\n"
    "坏 $NOPE/x";

PathReferenceSnapshot fixture() {
    PathReferenceSnapshot snapshot("/Lib");
    snapshot.variables["$DATA"] = "/Lib/数据";
    snapshot.targets[std::string(kProject)] =
        PathReferenceTarget{.path = "/Lib/项目", .present = true, .aliases = {"/Lib/旧项目"}};
    snapshot.targets[std::string(kGone)] = PathReferenceTarget{
        .path = "/Lib/b", .present = false, .aliases = {}, .relativeAliases = {{"old/b"}}};
    const PathReferenceParser parser(snapshot.root, snapshot.targets, snapshot.variables,
                                     "/home/u");
    const std::string path = "/Lib/项目/笔记.md";
    std::optional<PathReferenceParser::Result> parsed = parser.parseDocument(kDocument, path);
    EXPECT_TRUE(parsed);
    snapshot.files[path] = PathReferenceFile{
        .path = path,
        .owner = std::string(kProject),
        .basePath = path,
        .fingerprint = "1:2:3:4:5:6:7",
        .hash = storage::ContentHash::sha256(kDocument),
        .references = parsed ? parsed->references : std::vector<PathReference>{},
        .unresolved = parsed ? parsed->unresolved : std::vector<PathReferenceFile::Unresolved>{},
    };
    return snapshot;
}

TEST(PathReferenceFormatTest, DocumentIsCompactSortedWithSlashesUnescapedAndByteOffsets) {
    const PathReferenceSnapshot snapshot = fixture();
    const std::string hash = storage::ContentHash::sha256(kDocument);
    const std::string expected =
        R"({"files":{"/Lib/项目/笔记.md":{"basePath":"/Lib/项目/笔记.md","fingerprint":"1:2:3:4:5:6:7",)"
        R"("hash":")" +
        hash +
        R"(","owner":"6F9619FF-8B86-D011-B42D-00C04FC964FF","path":"/Lib/项目/笔记.md","references":[)"
        R"({"decomposed":false,"escaped":false,"length":16,"line":1,"offset":7,"privatePrefix":false,)"
        R"("style":"absolute","targetPath":"/a.md","targetUUID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
        R"("text":"/Lib/项目/a.md"},)"
        R"({"decomposed":false,"escaped":true,"length":13,"line":2,"offset":32,"privatePrefix":false,)"
        R"("style":"absolute","targetPath":"","targetUUID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
        R"("text":"\\/Lib\\/项目"},)"
        R"({"decomposed":false,"escaped":false,"length":13,"line":3,"offset":55,"privatePrefix":false,)"
        R"("style":"variable","targetPath":"/Lib/数据/表.csv","text":"$DATA/表.csv","variable":"$DATA"}],)"
        R"("unresolved":[{"context":"坏 $NOPE/x","line":4,"reason":"未配置的变量或动态表达式","text":"$NOPE/x"}]}},)"
        R"("root":"/Lib","targets":{)"
        R"("0D000000-0000-4000-8000-000000000000":{"aliases":[],"path":"/Lib/b","present":false,"relativeAliases":["old/b"]},)"
        R"("6F9619FF-8B86-D011-B42D-00C04FC964FF":{"aliases":["/Lib/旧项目"],"path":"/Lib/项目","present":true}},)"
        R"("variables":{"$DATA":"/Lib/数据"},"version":1})";
    EXPECT_EQ(snapshot.encode(), expected);

    // The offsets name the literals' bytes in the file as stored, mark included.
    for (const PathReference& reference : snapshot.files.begin()->second.references) {
        EXPECT_EQ(kDocument.substr(static_cast<std::size_t>(reference.offset),
                                   static_cast<std::size_t>(reference.length)),
                  reference.text);
    }
}

TEST(PathReferenceFormatTest, DecodingGivesBackTheSameValues) {
    const PathReferenceSnapshot snapshot = fixture();
    EXPECT_EQ(PathReferenceSnapshot::decode(snapshot.encode()), snapshot);
}

TEST(PathReferenceFormatTest, ReadersAcceptAnyLayoutOrderNullOptionalsAndUnknownKeys) {
    const std::string text = R"({
      "version" : 1, "later" : {"nested" : [1, {"x" : null}]},
      "variables" : {}, "root" : "\/Lib",
      "targets" : {"6F9619FF-8B86-D011-B42D-00C04FC964FF" : {
          "present" : true, "path" : "/Lib/A", "aliases" : [], "relativeAliases" : null}},
      "files" : {"/Lib/A/n.md" : {"unresolved" : [], "path" : "/Lib/A/n.md",
          "owner" : "6F9619FF-8B86-D011-B42D-00C04FC964FF", "basePath" : "/Lib/A/n.md",
          "fingerprint" : "", "hash" : "", "extra" : 1,
          "references" : [{"text" : "/Lib/A", "offset" : 0, "length" : 6, "line" : 1.0,
              "style" : "absolute", "escaped" : false, "decomposed" : false,
              "privatePrefix" : false, "targetUUID" : null, "variable" : null,
              "targetPath" : "/Lib/A"}]}}
    })";
    const PathReferenceSnapshot snapshot = PathReferenceSnapshot::decode(text);
    EXPECT_EQ(snapshot.root, "/Lib");
    ASSERT_EQ(snapshot.targets.size(), 1u);
    EXPECT_FALSE(snapshot.targets.begin()->second.relativeAliases);
    const PathReference& reference = snapshot.files.at("/Lib/A/n.md").references.at(0);
    EXPECT_EQ(reference.line, 1);
    EXPECT_FALSE(reference.targetUUID);
    EXPECT_FALSE(reference.variable);
    // Written back, the unknown keys are gone and the absent optionals are left out.
    EXPECT_EQ(
        snapshot.encode(),
        R"({"files":{"/Lib/A/n.md":{"basePath":"/Lib/A/n.md","fingerprint":"","hash":"",)"
        R"("owner":"6F9619FF-8B86-D011-B42D-00C04FC964FF","path":"/Lib/A/n.md","references":[)"
        R"({"decomposed":false,"escaped":false,"length":6,"line":1,"offset":0,)"
        R"("privatePrefix":false,"style":"absolute","targetPath":"/Lib/A","text":"/Lib/A"}],)"
        R"("unresolved":[]}},"root":"/Lib","targets":{"6F9619FF-8B86-D011-B42D-00C04FC964FF":)"
        R"({"aliases":[],"path":"/Lib/A","present":true}},"variables":{},"version":1})");
}

TEST(PathReferenceFormatTest, NewSnapshotHasVersionOneAndEmptyMaps) {
    EXPECT_EQ(PathReferenceSnapshot("/Lib").encode(),
              R"({"files":{},"root":"/Lib","targets":{},"variables":{},"version":1})");
}

TEST(PathReferenceFormatTest, DamagedDocumentsFailAsAWhole) {
    const std::string good = fixture().encode();
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"unknown style", replaced(R"("style":"variable")", R"("style":"Variable")")},
        {"no unresolved list", replaced(R"(,"unresolved":[{)", R"(,"unresolvedX":[{)")},
        {"offset as text", replaced(R"("offset":7)", R"("offset":"7")")},
        {"fractional line", replaced(R"("line":1,)", R"("line":1.5,)")},
        {"boolean as number", replaced(R"("escaped":true)", R"("escaped":1)")},
        {"no version", replaced(R"(,"version":1})", "}")},
        {"root not a string", replaced(R"("root":"/Lib")", R"("root":null)")},
        {"aliases missing", replaced(R"("aliases":[],)", "")},
        {"variable value not a string", replaced(R"("$DATA":"/Lib/数据")", R"("$DATA":1)")},
        {"files not an object", replaced(R"({"files":{)", R"({"files":[],"x":{)")},
        {"truncated", good.substr(0, good.size() - 1)},
        {"not an object", "[]"},
        {"empty", ""},
        {"trailing content", good + "x"},
        {"invalid UTF-8", replaced("项目/a.md", "\xFF")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(PathReferenceSnapshot::decode(c.text), base::JsonError) << c.name;
    }
}

TEST(PathReferenceFormatTest, LiteralLengthsCountUtf8Bytes) {
    const PathReferenceParser parser("/Lib", {}, {}, "/home/u");
    const PathReferenceParser::Result result = parser.parse("/中/a", "/Lib/n.md");
    ASSERT_TRUE(result.references.empty());
    // Outside the root it is unresolved; inside, a reference of length 6.
    const PathReferenceParser inside("/中", {}, {}, "/home/u");
    const PathReferenceParser::Result found = inside.parse("/中/a", "/中/n.md");
    ASSERT_EQ(found.references.size(), 1u);
    EXPECT_EQ(found.references[0].length, 6);
}

TEST(PathReferenceModelTest, CanonicalFormIsStandardisedFoldedAndComposed) {
    const struct {
        std::string_view path;
        std::string_view canonical;
    } cases[] = {
        {"/Lib/./a/../b/", "/Lib/b"},
        {"/Lib//Cafe\u0301", "/Lib/Caf\u00e9"},
        {"/", "/"},
        // Nothing is folded on this system: "/private" is an ordinary folder name.
        {"/private/var/x", "/private/var/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalReferencePath(c.path), c.canonical) << c.path;
        EXPECT_EQ(isCanonicalReferencePath(c.path), c.path == c.canonical) << c.path;
    }
    EXPECT_EQ(canonicalReferencePath("/private/var/x", storage::PathAliasTable::macOS()), "/var/x");
}

TEST(PathReferenceModelTest, TargetKeysAreUpperCaseUuids) {
    const std::optional<base::Uuid> uuid =
        base::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(pathReferenceTargetKey(*uuid), kProject);
    EXPECT_TRUE(isPathReferenceTargetKey(kProject));
    EXPECT_FALSE(isPathReferenceTargetKey("Bubble"));
}

TEST(PathReferenceModelTest, SummaryCountsFilesReferencesAndUnresolved) {
    const PathReferenceSummary summary = PathReferenceSummary::of(fixture());
    EXPECT_EQ(summary.files, 1);
    EXPECT_EQ(summary.references, 3);
    EXPECT_EQ(summary.unresolved, 1);
    EXPECT_EQ(summary.scannedFiles, 0);
    EXPECT_FALSE(summary.lastError);
}

TEST(PathReferenceModelTest, StylesHaveTheirRawValues) {
    using Style = PathReference::Style;
    for (Style style : {Style::absolute, Style::home, Style::fileURL, Style::libraryRelative,
                        Style::fileRelative, Style::variable}) {
        EXPECT_EQ(PathReference::styleNamed(PathReference::rawValue(style)), style);
    }
    EXPECT_EQ(PathReference::rawValue(Style::fileURL), "fileURL");
    EXPECT_FALSE(PathReference::styleNamed("url"));
}

}  // namespace
}  // namespace velto::core::pathreferencetest
