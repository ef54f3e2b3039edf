#include "VeltoCore/Library/LibraryPathMapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Records/DecodingError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// "é" composed and decomposed.
const std::string kComposed = "caf\xC3\xA9";
const std::string kDecomposed = "cafe\xCC\x81";

LibraryPathMapping libraryMapping() {
    return LibraryPathMapping{{{"/data/lib", "/mnt/new lib"}, {"/data/store", "/mnt/store"}}};
}

TEST(LibraryPathMappingTest, UrlsMoveOnWholeComponentsOnly) {
    const LibraryPathMapping mapping = libraryMapping();
    struct Case {
        const char* url;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"/data/lib", "/mnt/new lib"},
        {"/data/lib/", "/mnt/new lib"},
        {"/data/lib/a/b.md", "/mnt/new lib/a/b.md"},
        {"/data/store/x/history", "/mnt/store/x/history"},
        // Only a shared prefix of text: another folder.
        {"/data/library/a", "/data/library/a"},
        {"/data/li", "/data/li"},
        {"/elsewhere/a", "/elsewhere/a"},
        {"/data", "/data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapping.url(c.url).native(), c.expected) << c.url;
}

TEST(LibraryPathMappingTest, TheFirstPairThatHoldsAPathDecides) {
    const LibraryPathMapping mapping{{{"/data/lib/inner", "/one"}, {"/data/lib", "/two"}}};
    EXPECT_EQ(mapping.url("/data/lib/inner/a").native(), "/one/a");
    EXPECT_EQ(mapping.url("/data/lib/other").native(), "/two/other");
}

TEST(LibraryPathMappingTest, EquivalentSpellingsOfAFolderAreOneFolder) {
    const LibraryPathMapping mapping{{{"/data/" + kComposed, "/new"}}};
    // The rest keeps the spelling it had.
    EXPECT_EQ(mapping.url("/data/" + kDecomposed + "/" + kDecomposed).native(),
              "/new/" + kDecomposed);
    EXPECT_EQ(mapping.url("/data/" + kComposed + "/x").native(), "/new/x");
}

TEST(LibraryPathMappingTest, PrivateSpellingsFoldOnlyWithAnAliasTable) {
    LibraryPathMapping mapping{{{"/tmp/lib", "/new"}}};
    // This system has no such links: "/private/tmp" is a folder of its own.
    EXPECT_EQ(mapping.url("/private/tmp/lib/a").native(), "/private/tmp/lib/a");
    mapping.aliases = &storage::PathAliasTable::macOS();
    EXPECT_EQ(mapping.url("/private/tmp/lib/a").native(), "/new/a");
    EXPECT_EQ(mapping.url("/tmp/lib/a").native(), "/new/a");
}

TEST(LibraryPathMappingTest, StringsMapFileUrlsAndAbsolutePaths) {
    const LibraryPathMapping mapping = libraryMapping();
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"file:///data/lib/a%20b/%E7%AC%94.md", "file:///mnt/new%20lib/a%20b/%E7%AC%94.md"},
        // A folder URL stays one.
        {"file:///data/lib/a/", "file:///mnt/new%20lib/a/"},
        {"file:///data/lib/", "file:///mnt/new%20lib/"},
        {"file://localhost/data/lib/a", "file:///mnt/new%20lib/a"},
        // Unmapped URLs are left exactly as written.
        {"file:///data/library/a%20b", "file:///data/library/a%20b"},
        {"file:///data/lib/%zz", "file:///data/lib/%zz"},
        {"file://host/data/lib/a", "file://host/data/lib/a"},
        {"/data/lib/a/", "/mnt/new lib/a"},
        {"/data/lib", "/mnt/new lib"},
        {"/data/library/", "/data/library/"},
        {"data/lib/a", "data/lib/a"},
        {"~/data/lib", "~/data/lib"},
        {"see /data/lib/a", "see /data/lib/a"},
        {"FILE:///data/lib/a", "FILE:///data/lib/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapping.string(c.text), c.expected) << c.text;
}

// A string outside every old folder is no business of a move: not even a trailing "/" of it
// may change, in any kind of document.
TEST(LibraryPathMappingTest, StringsOutsideEveryOldFolderStayByteIdentical) {
    const LibraryPathMapping mapping{{{"/A", "/X"}, {"/A/B", "/Y"}}};
    struct Case {
        const char* text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"/unrelated/dir/", "/unrelated/dir/"},
        {"/unrelated//dir/./", "/unrelated//dir/./"},
        {"/AB/c/", "/AB/c/"},
        {"/a/b/", "/a/b/"},
        {"file:///unrelated/dir/", "file:///unrelated/dir/"},
        {"unrelated/dir/", "unrelated/dir/"},
        {"~/dir/", "~/dir/"},
        {"/", "/"},
        // What an old folder holds loses its trailing "/" as it moves; the first pair wins.
        {"/A/", "/X"},
        {"/A/B/c/", "/X/B/c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mapping.string(c.text), c.expected) << c.text;
        const std::string document = std::string(R"({"k":")") + c.text + R"("})";
        if (std::string(c.text) == c.expected) {
            EXPECT_EQ(mapping.json(document), document) << c.text;
            const std::string line = R"({"event":{"card":{"id":"c","kind":"k","payload":{"p":")" +
                                     std::string(c.text) +
                                     R"("},"state":"s"}},"time":"2026-01-02T03:04:05Z"})" + "\n";
            EXPECT_EQ(mapping.history(line, "jsonl"), line) << c.text;
            const std::string record = std::string(R"({"openPage":")") + c.text + R"("})";
            EXPECT_EQ(mapping.history(record, "json"), record) << c.text;
        }
    }
}

TEST(LibraryPathMappingTest, JsonLeavesAnUnconcernedDocumentByteForByte) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::string text = "{ \"b\":1.50, \"a\":[\"\\/data\\/library\",\"x\"] }";
    EXPECT_EQ(mapping.json(text), text);
}

TEST(LibraryPathMappingTest, JsonRewritesKeysAndValuesAtAnyDepth) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::string text =
        R"({"z":{"/data/lib/a":["file:///data/lib/b",2.50,null,true]},"a":"/data/store/s"})";
    EXPECT_EQ(mapping.json(text),
              "{\n"
              "  \"a\" : \"\\/mnt\\/store\\/s\",\n"
              "  \"z\" : {\n"
              "    \"\\/mnt\\/new lib\\/a\" : [\n"
              "      \"file:\\/\\/\\/mnt\\/new%20lib\\/b\",\n"
              "      2.50,\n"
              "      null,\n"
              "      true\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

TEST(LibraryPathMappingTest, KeysThatBecomeOneMergeOnlyWithEqualValues) {
    const LibraryPathMapping mapping{{{"/old", "/new"}}};
    EXPECT_EQ(base::JsonReader::parse(mapping.json(R"({"/old/a":1,"/new/a":1.0})")),
              base::JsonReader::parse(R"({"/new/a":1})"));
    const auto collision = test::errorOf<LibraryPathMapping::Collision>(
        [&] { mapping.json(R"({"x":{"/old/a":1,"/new/a":2}})"); });
    EXPECT_EQ(collision, LibraryPathMapping::Collision("/new/a", {"/new/a", "/old/a"}));
}

TEST(LibraryPathMappingTest, JsonRefusesWhatIsNotOneDocument) {
    const LibraryPathMapping mapping = libraryMapping();
    for (const char* text : {"", "{\"a\":", "{}\n{}", "\xFF"}) {
        EXPECT_THROW(mapping.json(text), base::JsonError) << text;
    }
}

TEST(LibraryPathMappingTest, ConversationRecordsMapTheirPlacesOnly) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::string record =
        R"({"workingDirectory":"file:///data/lib/a/","pages":["/data/lib/p.md","/other/q.md"],)"
        R"("openPage":"/data/lib/p.md","title":"/data/lib/kept","createdAt":"2026-01-02T03:04:05Z"})";
    EXPECT_EQ(mapping.history(record, "json"),
              R"({"createdAt":"2026-01-02T03:04:05Z","openPage":"/mnt/new lib/p.md",)"
              R"("pages":["/mnt/new lib/p.md","/other/q.md"],"title":"/data/lib/kept",)"
              R"("workingDirectory":"file:///mnt/new%20lib/a/"})");

    const std::string unconcerned = R"({ "workingDirectory" : "file:///other/" })";
    EXPECT_EQ(mapping.history(unconcerned, "json"), unconcerned);
    for (const char* malformed : {"{\"workingDirectory\":", "[\"/data/lib/a\"]", "\xFF"}) {
        EXPECT_EQ(mapping.history(malformed, "json"), malformed);
    }
}

std::string entry(const std::string& event, const std::string& time = "2026-01-02T03:04:05Z") {
    return R"({"event":)" + event + R"(,"time":")" + time + R"("})";
}

TEST(LibraryPathMappingTest, EventLogEntriesMoveTheirPlacesOnly) {
    const LibraryPathMapping mapping = libraryMapping();
    struct Case {
        std::string line;
        std::string expected;  // empty: the line stays byte for byte
    };
    const std::vector<Case> cases = {
        {entry(
             R"({"user":{"attachments":["file:///data/lib/a.md","file:///x/b.md"],"text":"/data/lib"}})"),
         entry(
             R"({"user":{"attachments":["file:///mnt/new%20lib/a.md","file:///x/b.md"],"text":"/data/lib"}})")},
        {entry(R"({"file":{"_0":"file:///data/store/s/"}})"),
         entry(R"({"file":{"_0":"file:///mnt/store/s/"}})")},
        {entry(R"({"image":{"_0":"file:///data/lib/i.png","alt":"/data/lib/i.png"}})"),
         entry(R"({"image":{"_0":"file:///mnt/new%20lib/i.png","alt":"/data/lib/i.png"}})")},
        // A card's payload: values move by the string rule, keys stay.
        {entry(
             R"({"card":{"id":"c","kind":"k","payload":{"/data/lib/k":["/data/lib/a/","file:///data/lib/b","~/x","rel/y",1]},"state":"s"}})"),
         entry(
             R"({"card":{"id":"c","kind":"k","payload":{"/data/lib/k":["/mnt/new lib/a","file:///mnt/new%20lib/b","~/x","rel/y",1]},"state":"s"}})")},
        // Re-encoded as the log's writer writes: sorted, unescaped, the time in UTC, unknown
        // members dropped.
        {R"({ "time" : "2026-01-02T05:04:05+02:00", "extra":1, "event" : {"file":{"_0":"file:\/\/\/data\/lib\/a","x":2}} })",
         entry(R"({"file":{"_0":"file:///mnt/new%20lib/a"}})")},
        // Text events and plain strings are no places.
        {entry(R"({"assistantText":{"_0":"/data/lib/a"}})"), ""},
        {entry(R"({"notice":{"_0":"file:///data/lib/a"}})"), ""},
        {entry(R"({"user":{"attachments":["/data/lib/a"],"text":"t"}})"), ""},
        // Nothing under an old folder: not a byte changes, spacing and escapes included.
        {R"({ "event":{"file":{"_0":"file:\/\/\/data\/library\/a"}}, "time":"2026-01-02T03:04:05Z" })",
         ""},
        // A JSON line that is no conversation entry moves every path string it holds.
        {R"({"event":{"file":{"_0":"file:///data/lib/a"}},"time":"yesterday"})",
         R"({"event":{"file":{"_0":"file:///mnt/new%20lib/a"}},"time":"yesterday"})"},
        {R"({"event":{"file":"/data/lib/a"},"/data/lib/k":1})",
         R"({"/data/lib/k":1,"event":{"file":"/mnt/new lib/a"}})"},
        {R"(["/data/lib/a","/other/"])", R"(["/mnt/new lib/a","/other/"])"},
        // An entry whose event is malformed is kept as it was, and so is a torn line.
        {R"({"event":{"user":{"attachments":["file:///data/lib/a"]}},"time":"2026-01-02T03:04:05Z"})",
         ""},
        {R"({"event":{"image":{"_0":"file:///data/lib/a"}},"time":"2026-01-02T03:04:05Z"})", ""},
        {R"({"event":{"card":{"payload":{"p":"/data/lib/a"}}},"time":"2026-01-02T03:04:05Z"})", ""},
        {R"({"event":{"file":{"_0":"file:///data/lib/a")", ""},
    };
    for (const Case& c : cases) {
        const std::string expected = c.expected.empty() ? c.line : c.expected;
        EXPECT_EQ(mapping.history(c.line, "jsonl"), expected) << c.line;
    }
}

TEST(LibraryPathMappingTest, EventLogsKeepTheirLinesAndCopyUnchangedOnesByteForByte) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::string unchanged =
        entry(R"({"card":{"id":"c","kind":"k","payload":{"p":"/unrelated/dir/"},"state":"s"}})");
    const std::string spaced =
        R"({ "event" : {"file":{"_0":"file:///other/"}}, "time":"2026-01-02T03:04:05Z" })";
    const std::string moving = entry(R"({"file":{"_0":"file:///data/lib/a.md"}})");
    const std::string moved = entry(R"({"file":{"_0":"file:///mnt/new%20lib/a.md"}})");
    const std::string torn = R"({"event":{"file":{"_0":"file:///data/lib/)";
    EXPECT_EQ(mapping.history(
                  unchanged + "\n" + moving + "\n\n" + torn + "\n" + spaced + "\n" + moving + "\n",
                  "jsonl"),
              unchanged + "\n" + moved + "\n\n" + torn + "\n" + spaced + "\n" + moved + "\n");
    EXPECT_EQ(mapping.history(moving, "jsonl"), moved);
    EXPECT_EQ(mapping.history("", "jsonl"), "");
    EXPECT_EQ(mapping.history("\n\n", "jsonl"), "\n\n");
    // A carriage return is white space around the entry, which is rewritten without it.
    EXPECT_EQ(mapping.history("\r\n" + moving + "\r", "jsonl"), "\r\n" + moved);
}

// A log is searched as a whole for the lines that may name a place: wherever those lines stand
// (first, last without a line feed, side by side, between blank lines, found only by an escape
// or a "%"), the log comes out as its lines mapped one by one and joined again.
TEST(LibraryPathMappingTest, EventLogsMapAsTheirLinesMapOneByOne) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::vector<std::string> lines = {
        entry(R"({"file":{"_0":"file:///data/lib/a.md"}})"),
        entry(R"({"status":{"_0":"lib"}})"),
        entry(R"({"file":{"_0":"file:///data/lib/My%20Notes/b.md"}})"),
        entry(R"({"card":{"id":"c","kind":"k","payload":{"p":"\/data\/lib\/c"},"state":"s"}})"),
        entry(R"({"notice":{"_0":"50% done"}})"),
        entry(R"({"assistantText":{"_0":"nothing to move"}})"),
        "",
        R"({"event":{"file":{"_0":"file:///data/li)",
        entry(R"({"user":{"attachments":["file:///data/store/x"],"text":"t"}})"),
    };
    std::vector<std::string> mapped;
    for (const std::string& line : lines)
        mapped.push_back(line.empty() ? line : mapping.history(line, "jsonl"));
    // Every order in which the lines can stand: rotations, each with and without a final
    // line feed.
    for (std::size_t shift = 0; shift < lines.size(); ++shift) {
        std::string log, expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t at = (i + shift) % lines.size();
            if (i > 0) {
                log += "\n";
                expected += "\n";
            }
            log += lines[at];
            expected += mapped[at];
        }
        EXPECT_EQ(mapping.history(log, "jsonl"), expected) << shift;
        EXPECT_EQ(mapping.history(log + "\n", "jsonl"), expected + "\n") << shift;
    }
    // The escaped and encoded lines did move.
    EXPECT_NE(mapped[2], lines[2]);
    EXPECT_NE(mapped[3], lines[3]);
    EXPECT_EQ(mapped[5], lines[5]);
}

// Lines are only skipped unparsed when they cannot name a place: escaped and equivalent
// spellings of the old folder still move.
TEST(LibraryPathMappingTest, EventLogsFindPlacesUnderEverySpelling) {
    struct Case {
        std::string from;
        std::string place;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/data/lib", R"(\/data\/lib\/a)", "/new/a"},
        {"/data/lib", R"(/data/\u006cib/a)", "/new/a"},
        {"/data/lib", "file:///data/%6Cib/a", "file:///new/a"},
        {"/data/lib/", "/data/lib/./a", "/new/a"},
        {"/data/" + kComposed, "/data/" + kDecomposed + "/a", "/new/a"},
        {"/data/" + kDecomposed, "/data/" + kComposed + "/a", "/new/a"},
        // The Kelvin sign is another spelling of "K".
        {"/data/K", "/data/\xE2\x84\xAA/a", "/new/a"},
    };
    const auto card = [](const std::string& place) {
        return entry(R"({"card":{"id":"c","kind":"k","payload":{"p":")" + place +
                     R"("},"state":"s"}})");
    };
    for (const Case& c : cases) {
        const LibraryPathMapping mapping{{{c.from, "/new"}}};
        EXPECT_EQ(mapping.history(card(c.place), "jsonl"), card(c.expected))
            << c.from << " " << c.place;
    }
    LibraryPathMapping aliased{{{"/tmp/lib", "/new"}}};
    aliased.aliases = &storage::PathAliasTable::macOS();
    EXPECT_EQ(aliased.history(card("/private/tmp/lib/a"), "jsonl"), card("/new/a"));
}

TEST(LibraryPathMappingTest, JsonLinesMapKeysAndValuesAndKeepATornLine) {
    const LibraryPathMapping mapping = libraryMapping();
    const std::string log = R"({"b":1,"/data/lib/k":["/data/store/s"]})"
                            "\n"
                            R"({ "a" : "/elsewhere" })"
                            "\n\n"
                            R"({"torn":"/data/lib/a)";
    EXPECT_EQ(mapping.jsonLines(log), R"({"/mnt/new lib/k":["/mnt/store/s"],"b":1})"
                                      "\n"
                                      R"({ "a" : "/elsewhere" })"
                                      "\n\n"
                                      R"({"torn":"/data/lib/a)");
    EXPECT_EQ(mapping.jsonLines("\n"), "\n");
    EXPECT_THROW(mapping.jsonLines(R"({"/data/lib/a":1,"/mnt/new lib/a":2})"),
                 LibraryPathMapping::Collision);
}

std::string referenceFile(const std::string& path, const std::string& targetPath) {
    return R"({"path":")" + path +
           R"(","owner":"O","basePath":"/b","fingerprint":"1:2:3:4:5:6:7","hash":"h",)"
           R"("unresolved":[],"references":[{"offset":0,"length":1,"line":1,"text":"x",)"
           R"("style":"absolute","escaped":false,"decomposed":false,"privatePrefix":false,)"
           R"("targetPath":")" +
           targetPath +
           R"("},{"offset":2,"length":1,"line":1,"text":"y","style":"home",)"
           R"("escaped":false,"decomposed":false,"privatePrefix":false,"targetUUID":"T",)"
           R"("targetPath":"/Old/Lib/kept"}]})";
}

TEST(LibraryPathMappingTest, ReferenceFilesMoveTargetsAndFilesAndRememberOldPlaces) {
    const LibraryPathMapping mapping{{{"/Old/Lib", "/New/Lib"}}};
    const std::string snapshot =
        R"({"version":1,"root":"/Old/Lib","variables":{"$D":"/Old/Lib/docs"},)"
        R"("targets":{"A":{"path":"/Old/Lib/Notes","present":true,)"
        R"("aliases":["/Old/Lib/Notes/a.md","/Else/b"]},)"
        R"("B":{"path":"/Else/c","present":false,"aliases":[],"relativeAliases":["z"]}},)"
        R"("files":{"/Old/Lib/f.md":)" +
        referenceFile("/Old/Lib/f.md", "/Old/Lib/t") + "}}";
    const base::JsonNode result = base::JsonReader::parse(mapping.references(snapshot));
    const std::string expected =
        R"({"version":1,"root":"/New/Lib","variables":{"$D":"/New/Lib/docs"},)"
        R"("targets":{"A":{"path":"/New/Lib/Notes","present":true,)"
        R"("aliases":["/Old/Lib/Notes/a.md","/Else/b","/Old/Lib/Notes"],)"
        R"("relativeAliases":["Notes/a.md"]},)"
        R"("B":{"path":"/Else/c","present":false,"aliases":[],"relativeAliases":["z"]}},)"
        R"("files":{"/New/Lib/f.md":)" +
        referenceFile("/New/Lib/f.md", "/New/Lib/t") + "}}";
    EXPECT_EQ(result, base::JsonReader::parse(expected));
    EXPECT_TRUE(mapping.references(snapshot).ends_with("}\n"));

    // Two entries that land on one path: equal ones merge, different ones collide.
    const std::string twins = R"({"version":1,"root":"/r","variables":{},"targets":{},"files":{)"
                              R"("/Old/Lib/f.md":)" +
                              referenceFile("/Old/Lib/f.md", "/x") + R"(,"/New/Lib/f.md":)" +
                              referenceFile("/New/Lib/f.md", "/y") + "}}";
    EXPECT_EQ(test::errorOf<LibraryPathMapping::Collision>([&] { mapping.references(twins); }),
              LibraryPathMapping::Collision("/New/Lib/f.md", {"/New/Lib/f.md", "/Old/Lib/f.md"}));
    EXPECT_THROW(mapping.references(R"({"version":1,"root":"/r"})"), DecodingError);
}

}  // namespace
}  // namespace velto::core
