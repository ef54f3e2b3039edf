#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "VeltoBase/Text/Regex.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Index/PathReferenceParser.hpp"

namespace velto::core::pathreferenceparsertest {
namespace {

using Style = PathReference::Style;
using Targets = std::map<std::string, PathReferenceTarget>;

const std::string kHome = "/home/u";
const std::string kRoot = "/home/u/Lib";
const std::string kAlpha = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kSpaced = "AAAAAAAA-0000-4000-8000-000000000002";
const std::string kCafe = "AAAAAAAA-0000-4000-8000-000000000003";
const std::string kGone = "AAAAAAAA-0000-4000-8000-000000000004";
const std::string kProject = "AAAAAAAA-0000-4000-8000-000000000005";
const std::string kDeep = "AAAAAAAA-0000-4000-8000-000000000006";
const std::string kFile = kRoot + "/Alpha/notes/doc.md";

Targets targets() {
    return {
        {kAlpha, {.path = kRoot + "/Alpha", .present = true, .aliases = {kRoot + "/OldAlpha"}}},
        {kSpaced, {.path = kRoot + "/My Bubble", .present = true, .aliases = {}}},
        {kCafe, {.path = kRoot + "/Caf\u00e9", .present = true, .aliases = {}}},
        {kGone, {.path = kRoot + "/Gone", .present = false, .aliases = {}}},
        {kProject, {.path = kRoot + "/项目", .present = true, .aliases = {}}},
        {kDeep, {.path = kRoot + "/Lib/My Bubble", .present = true, .aliases = {}}},
    };
}

PathVariables variables() {
    return {{"$DATA", kRoot + "/Alpha/data"}, {"$DATA_LONG", kRoot + "/项目"}};
}

PathReferenceParser parser() {
    return PathReferenceParser(kRoot, targets(), variables(), kHome);
}

// What one literal is expected to give: a reference (with a style) or an unresolved entry
// (with a reason); `text` is the literal as written.
struct Found {
    std::string text;
    std::optional<Style> style;  // none: unresolved
    std::string target;          // key, "" for none
    std::string targetPath;
    std::string reason;
};

Found ref(std::string text, Style style, std::string target, std::string targetPath) {
    return Found{std::move(text), style, std::move(target), std::move(targetPath), {}};
}

Found unresolved(std::string text, std::string_view reason = "无法确定库内目标") {
    return Found{std::move(text), std::nullopt, {}, {}, std::string(reason)};
}

std::vector<Found> found(const PathReferenceParser::Result& result) {
    std::vector<Found> all;
    for (const PathReference& r : result.references)
        all.push_back(ref(r.text, r.style, r.targetUUID.value_or(""), r.targetPath));
    for (const PathReferenceFile::Unresolved& u : result.unresolved)
        all.push_back(unresolved(u.text, u.reason));
    return all;
}

std::string describe(const std::vector<Found>& list) {
    std::string out;
    for (const Found& f : list) {
        out += fmt::format("[{} | {} | {} | {} | {}] ", f.text,
                           f.style ? PathReference::rawValue(*f.style) : "unresolved", f.target,
                           f.targetPath, f.reason);
    }
    return out;
}

bool same(const std::vector<Found>& a, const std::vector<Found>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].text != b[i].text || a[i].style != b[i].style || a[i].target != b[i].target ||
            a[i].targetPath != b[i].targetPath || a[i].reason != b[i].reason) {
            return false;
        }
    }
    return true;
}

TEST(PathReferenceParserTest, LiteralsOfEveryStyle) {
    const std::string unset = "未配置的变量或动态表达式";
    const struct {
        std::string text;
        std::vector<Found> expected;  // references first, then unresolved entries
    } cases[] = {
        {"see /home/u/Lib/Alpha/x.md.",
         {ref("/home/u/Lib/Alpha/x.md.", Style::absolute, kAlpha, "/x.md.")}},
        {"~/Lib/Alpha/x.md", {ref("~/Lib/Alpha/x.md", Style::home, kAlpha, "/x.md")}},
        {"file:///home/u/Lib/Alpha/x.md",
         {ref("file:///home/u/Lib/Alpha/x.md", Style::fileURL, kAlpha, "/x.md")}},
        {"file://localhost/home/u/Lib/Alpha",
         {ref("file://localhost/home/u/Lib/Alpha", Style::fileURL, kAlpha, "")}},
        {"file://server/home/u/Lib/Alpha", {unresolved("file://server/home/u/Lib/Alpha")}},
        {"file:///home/u/Lib/Alpha/x%20y.md?q#part",
         {ref("file:///home/u/Lib/Alpha/x%20y.md?q#part", Style::fileURL, kAlpha, "/x y.md")}},
        // "=" ends a bare token, a query's value with it.
        {"file:///home/u/Lib/Alpha/x?q=1",
         {ref("file:///home/u/Lib/Alpha/x?q", Style::fileURL, kAlpha, "/x")}},
        {"file:///home/u/Lib/%E9%A1%B9%E7%9B%AE/a",
         {ref("file:///home/u/Lib/%E9%A1%B9%E7%9B%AE/a", Style::fileURL, kProject, "/a")}},
        {"file:///home/u/Lib/Alpha/%zz", {unresolved("file:///home/u/Lib/Alpha/%zz")}},
        {"../b.md and ./c.md",
         {ref("../b.md", Style::fileRelative, kAlpha, "/b.md"),
          ref("./c.md", Style::fileRelative, kAlpha, "/notes/c.md")}},
        {"[x](./A/b.md)", {ref("./A/b.md", Style::fileRelative, kAlpha, "/notes/A/b.md")}},
        {"Alpha/x.md", {ref("Alpha/x.md", Style::libraryRelative, kAlpha, "/x.md")}},
        {"Other/x.md", {unresolved("Other/x.md")}},
        {"$DATA/t.csv", {ref("$DATA/t.csv", Style::variable, kAlpha, "/data/t.csv")}},
        {"$DATA_LONG/t.csv", {ref("$DATA_LONG/t.csv", Style::variable, kProject, "/t.csv")}},
        {"$NOPE/x", {unresolved("$NOPE/x", unset)}},
        {"\"\\$NOPE\\/x\"", {unresolved("\\$NOPE\\/x")}},
        {"https://example.com/a/b http://x/y", {}},
        {"https:\\/\\/example.com\\/a", {unresolved("https:\\/\\/example.com\\/a")}},
        {"/usr/bin/env", {unresolved("/usr/bin/env")}},
        {"notes.md", {}},
        {"a / b", {unresolved("/")}},
        {"a/", {unresolved("a/")}},
        {"a:b/c", {unresolved("b/c")}},
        {"'a:b/c' \"x=y/z\"", {unresolved("a:b/c"), unresolved("x=y/z")}},
        {"it's /home/u/Lib/Alpha/x.md and 'y", {unresolved("s /home/u/Lib/Alpha/x.md and ")}},
        {"{\"p\":\"\\/home\\/u\\/Lib\\/Alpha\\/x.md\"}",
         {ref("\\/home\\/u\\/Lib\\/Alpha\\/x.md", Style::absolute, kAlpha, "/x.md")}},
        {"/home/u/Lib/OldAlpha/x.md",
         {ref("/home/u/Lib/OldAlpha/x.md", Style::absolute, kAlpha, "/x.md")}},
        {"/home/u/Lib/Gone/x", {ref("/home/u/Lib/Gone/x", Style::absolute, kGone, "/x")}},
        {"/home/u/Lib/elsewhere/x",
         {ref("/home/u/Lib/elsewhere/x", Style::absolute, "", "/home/u/Lib/elsewhere/x")}},
        {"/home/u/Lib/My Bubble/notes.md",
         {ref("/home/u/Lib/My Bubble/notes.md", Style::absolute, kSpaced, "/notes.md")}},
        {"\"~/Lib/My Bubble\"", {ref("~/Lib/My Bubble", Style::home, kSpaced, "")}},
        {"/home/u/Lib/My Bubbles/x",
         {ref("/home/u/Lib/My", Style::absolute, "", "/home/u/Lib/My"), unresolved("Bubbles/x")}},
        {"My Bubble/x.md and ../../My Bubble/y",
         {ref("../../My Bubble/y", Style::fileRelative, kSpaced, "/y"), unresolved("Bubble/x.md")}},
        {"Lib/My Bubble/x.md", {ref("Lib/My Bubble/x.md", Style::libraryRelative, kDeep, "/x.md")}},
        {"\\/home\\/u\\/Lib\\/My Bubble\\/z",
         {ref("\\/home\\/u\\/Lib\\/My Bubble\\/z", Style::absolute, kSpaced, "/z")}},
        {"x/home/u/Lib/My Bubble/z", {unresolved("x/home/u/Lib/My"), unresolved("Bubble/z")}},
        {"中文：/home/u/Lib/项目/说明.md",
         {ref("/home/u/Lib/项目/说明.md", Style::absolute, kProject, "/说明.md")}},
    };
    const PathReferenceParser references = parser();
    for (const auto& c : cases) {
        const std::vector<Found> got = found(references.parse(c.text, kFile));
        EXPECT_TRUE(same(got, c.expected)) << c.text << "\n  got:      " << describe(got)
                                           << "\n  expected: " << describe(c.expected);
    }
}

TEST(PathReferenceParserTest, FlagsRecordTheSpelling) {
    const PathReferenceParser references = parser();
    const std::string nfd = base::normalizeNFD("/home/u/Lib/Caf\u00e9/x");
    ASSERT_NE(nfd, "/home/u/Lib/Caf\u00e9/x");
    const struct {
        std::string text;
        bool escaped;
        bool decomposed;
        std::optional<std::string> variable;
    } cases[] = {
        {"/home/u/Lib/Alpha/x", false, false, std::nullopt},
        {"\\/home\\/u\\/Lib\\/Alpha\\/x", true, false, std::nullopt},
        {nfd, false, true, std::nullopt},
        {"$DATA/x", false, false, "$DATA"},
    };
    for (const auto& c : cases) {
        const PathReferenceParser::Result result = references.parse(c.text, kFile);
        ASSERT_EQ(result.references.size(), 1u) << c.text;
        const PathReference& r = result.references[0];
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.length, static_cast<std::int64_t>(c.text.size()));
        EXPECT_EQ(r.escaped, c.escaped) << c.text;
        EXPECT_EQ(r.decomposed, c.decomposed) << c.text;
        EXPECT_EQ(r.variable, c.variable) << c.text;
        EXPECT_FALSE(r.privatePrefix);
    }
    // The NFD literal finds the NFC target.
    EXPECT_EQ(references.parse(nfd, kFile).references[0].targetUUID, kCafe);
}

TEST(PathReferenceParserTest, OffsetsCountUtf8BytesAndLinesCountLineFeeds) {
    const PathReferenceParser references = parser();
    const struct {
        std::string text;
        std::int64_t offset;
        std::int64_t line;
    } cases[] = {
        {"中文：/home/u/Lib/Alpha", 9, 1},
        {"a\nb\n/home/u/Lib/Alpha", 4, 3},
        {"a\r\nb\r\n\r\n  /home/u/Lib/Alpha", 10, 4},
        {"\r/home/u/Lib/Alpha", 1, 1},  // a lone carriage return ends no line
        {"\xFF\xFE /home/u/Lib/Alpha", 3, 1},
        {"𝄞 \"/home/u/Lib/Alpha\"", 6, 1},  // outside the BMP: two UTF-16 units, four bytes
    };
    for (const auto& c : cases) {
        const PathReferenceParser::Result result = references.parse(c.text, kFile);
        ASSERT_EQ(result.references.size(), 1u) << c.text;
        EXPECT_EQ(result.references[0].offset, c.offset) << c.text;
        EXPECT_EQ(result.references[0].line, c.line) << c.text;
        EXPECT_EQ(c.text.substr(static_cast<std::size_t>(result.references[0].offset),
                                static_cast<std::size_t>(result.references[0].length)),
                  result.references[0].text);
    }
}

TEST(PathReferenceParserTest, DocumentsCountTheByteOrderMarkAndRefuseInvalidUtf8) {
    const PathReferenceParser references = parser();
    const std::optional<PathReferenceParser::Result> marked =
        references.parseDocument("\xEF\xBB\xBF/home/u/Lib/Alpha\r\n~/Lib/Alpha/b", kFile);
    ASSERT_TRUE(marked);
    ASSERT_EQ(marked->references.size(), 2u);
    EXPECT_EQ(marked->references[0].offset, 3);
    EXPECT_EQ(marked->references[1].offset, 3 + 17 + 2);
    EXPECT_EQ(marked->references[1].line, 2);

    EXPECT_FALSE(references.parseDocument("/home/u/Lib/Alpha \xC3\x28", kFile));
    EXPECT_FALSE(references.parseDocument("\xEF\xBB\xBF\xED\xA0\x80", kFile));  // a surrogate
}

TEST(PathReferenceParserTest, IllFormedBytesNeverReachTheResult) {
    const PathReferenceParser references = parser();
    const PathReferenceParser::Result result =
        references.parse("/usr/\xFF/x /usr/bin/env \xFE\n/home/u/Lib/Alpha/\xC3", kFile);
    // The candidates holding ill-formed bytes are passed over; the context is text.
    ASSERT_EQ(result.unresolved.size(), 1u);
    EXPECT_EQ(result.unresolved[0].text, "/usr/bin/env");
    EXPECT_EQ(result.unresolved[0].context, "/usr/\uFFFD/x /usr/bin/env \uFFFD");
    EXPECT_TRUE(result.references.empty());
}

TEST(PathReferenceParserTest, UnresolvedContextIsTheLineCutAt160Characters) {
    const PathReferenceParser references = parser();
    std::string line = "/usr/bin/env ";
    while (base::graphemeCount(line) < 500)
        line += "é漢e\u0301";  // the last is one character of two scalars
    const PathReferenceParser::Result result =
        references.parse("first\r\n" + line + "\r\nlast", kFile);
    ASSERT_EQ(result.unresolved.size(), 1u);
    EXPECT_EQ(result.unresolved[0].line, 2);
    EXPECT_EQ(base::graphemeCount(result.unresolved[0].context), 160u);
    EXPECT_EQ(line.rfind(result.unresolved[0].context, 0), 0u);

    const PathReferenceParser::Result crlf = references.parse("x\r\n/usr/bin/env\r\n", kFile);
    ASSERT_EQ(crlf.unresolved.size(), 1u);
    EXPECT_EQ(crlf.unresolved[0].context, "/usr/bin/env");
}

TEST(PathReferenceParserTest, ResolvedCandidatesHideWhatTheyContain) {
    const PathReferenceParser references = parser();
    // Inside a resolved quoted run the bare tokens are not tried again.
    const PathReferenceParser::Result resolved =
        references.parse("\"/home/u/Lib/My Bubble/a b\"", kFile);
    ASSERT_EQ(resolved.references.size(), 1u);
    EXPECT_EQ(resolved.references[0].text, "/home/u/Lib/My Bubble/a b");
    EXPECT_TRUE(resolved.unresolved.empty());
    // Inside an unresolved one they are (a spaced form; bare tokens are not candidates there).
    const PathReferenceParser::Result inner =
        references.parse("\"see /home/u/Lib/My Bubble/x\"", kFile);
    ASSERT_EQ(inner.references.size(), 1u);
    EXPECT_EQ(inner.references[0].text, "/home/u/Lib/My Bubble/x");
    ASSERT_EQ(inner.unresolved.size(), 1u);
    EXPECT_EQ(inner.unresolved[0].text, "see /home/u/Lib/My Bubble/x");
}

TEST(PathReferenceParserTest, LookupGivesFormerPathsToTheGreaterKeyAndCurrentPathsWin) {
    const Targets shared = {
        {"AAAAAAAA-0000-4000-8000-000000000001",
         {.path = "/L/one", .present = true, .aliases = {"/L/old", "/L/two"}}},
        {"BBBBBBBB-0000-4000-8000-000000000001",
         {.path = "/L/new",
          .present = true,
          .aliases = {"/L/old"},
          .relativeAliases = {{"rel/x"}}}},
        {"CCCCCCCC-0000-4000-8000-000000000001",
         {.path = "/L/two", .present = true, .aliases = {}}},
        {"DDDDDDDD-0000-4000-8000-000000000001",
         {.path = "/L/one", .present = false, .aliases = {}}},
    };
    const PathReferenceParser references("/L", shared, {}, kHome);
    const auto& lookup = references.lookup();
    EXPECT_EQ(lookup.at("/L/old"), "BBBBBBBB-0000-4000-8000-000000000001");
    EXPECT_EQ(lookup.at("/L/two"), "CCCCCCCC-0000-4000-8000-000000000001");
    EXPECT_EQ(lookup.at("/L/one"), "AAAAAAAA-0000-4000-8000-000000000001");
    EXPECT_EQ(lookup.at("/L/rel/x"), "BBBBBBBB-0000-4000-8000-000000000001");
    EXPECT_TRUE(references.spacedTargets().empty());
    EXPECT_EQ(parser().spacedTargets(),
              (std::vector<std::string>{kRoot + "/Lib/My Bubble", kRoot + "/My Bubble"}));
}

TEST(PathReferenceParserTest, RelativePaths) {
    const struct {
        std::string_view base;
        std::string_view target;
        std::string_view relative;
    } cases[] = {
        {"/a/b", "/a/c/d", "../c/d"},   {"/a", "/a/b", "./b"}, {"/a", "/a", "./"},
        {"/a/b/c", "/x", "../../../x"}, {"/", "/a", "./a"},    {"/a/b", "/a", "./.."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathReferenceParser::relative(c.base, c.target), c.relative)
            << c.base << " -> " << c.target;
    }
}

TEST(PathReferenceParserTest, EscapedPatternsMatchOnlyTheLiteral) {
    const std::string literals[] = {"/a.b/(c)", "\\E/x\\Q", "$[x]{1,2}|^*+?",
                                    "/项目/Cafe\u0301 #x"};
    for (const std::string& literal : literals) {
        const std::string pattern = PathReferenceParser::escapedPattern(literal);
        EXPECT_EQ(pattern.find("\\Q"), std::string::npos);
        const base::Regex regex("^" + pattern + "$");
        EXPECT_TRUE(regex.firstMatch(literal)) << literal;
        EXPECT_FALSE(regex.firstMatch(literal + "x")) << literal;
        EXPECT_FALSE(regex.firstMatch("x" + literal.substr(1))) << literal;
    }
}

// --- Replacements ----------------------------------------------------------------------

PathReference only(const PathReferenceParser& parser, std::string_view text,
                   std::string_view file = kFile) {
    const PathReferenceParser::Result result = parser.parse(text, file);
    EXPECT_EQ(result.references.size(), 1u) << text;
    return result.references.empty() ? PathReference{} : result.references[0];
}

TEST(PathReferenceParserTest, ReplacementsKeepStyleAndSpelling) {
    const std::string outside = kRoot + "/项目/doc.md";  // a document that stays where it is
    Targets moved = targets();
    moved[kAlpha] = {.path = kRoot + "/Moved/Alpha 2",
                     .present = true,
                     .aliases = {kRoot + "/OldAlpha", kRoot + "/Alpha"}};
    moved[kCafe] = {
        .path = kRoot + "/Caf\u00e9 2", .present = true, .aliases = {kRoot + "/Caf\u00e9"}};
    const PathReferenceParser before = parser();
    const PathReferenceParser after(kRoot, moved, variables(), kHome);
    const std::string nfdOld = base::normalizeNFD(kRoot + "/Caf\u00e9/x");
    const struct {
        std::string text;
        std::optional<std::string> replaced;
    } cases[] = {
        {"/home/u/Lib/Alpha/x.md", "/home/u/Lib/Moved/Alpha 2/x.md"},
        {"/home/u/Lib/OldAlpha/x.md", "/home/u/Lib/Moved/Alpha 2/x.md"},
        {"~/Lib/Alpha/x.md", "~/Lib/Moved/Alpha 2/x.md"},
        {"file:///home/u/Lib/Alpha/x.md?q&r#part",
         "file:///home/u/Lib/Moved/Alpha%202/x.md?q&r#part"},
        {"\"file:///home/u/Lib/Alpha/x.md?q=1#part\"",
         "file:///home/u/Lib/Moved/Alpha%202/x.md?q=1#part"},
        {"file:///home/u/Lib/Alpha#frag", "file:///home/u/Lib/Moved/Alpha%202#frag"},
        {"../Alpha/x.md", "../Moved/Alpha 2/x.md"},
        {"./../Alpha/x.md", "./../Moved/Alpha 2/x.md"},
        {"Alpha/x.md", "Moved/Alpha 2/x.md"},
        {"$DATA/t.csv", "/home/u/Lib/Moved/Alpha 2/data/t.csv"},
        {"$DATA_LONG/t.csv", "$DATA_LONG/t.csv"},
        {"\\/home\\/u\\/Lib\\/Alpha\\/x", "\\/home\\/u\\/Lib\\/Moved\\/Alpha 2\\/x"},
        {"file:\\/\\/\\/home\\/u\\/Lib\\/Alpha\\/x?a\\/b",
         "file:\\/\\/\\/home\\/u\\/Lib\\/Moved\\/Alpha%202\\/x?a\\/b"},
        {nfdOld, base::normalizeNFD(kRoot + "/Caf\u00e9 2/x")},
        {"/home/u/Lib/Gone/x", std::nullopt},
        {"/home/u/Lib/elsewhere/x", "/home/u/Lib/elsewhere/x"},
    };
    for (const auto& c : cases) {
        const PathReference reference = only(before, c.text, outside);
        EXPECT_EQ(after.replacement(reference, outside), c.replaced) << c.text;
        // Unmoved, every literal is already what the parser would write.
        if (reference.targetUUID != kGone && !c.text.starts_with("../") &&
            c.text != "/home/u/Lib/OldAlpha/x.md") {
            EXPECT_EQ(before.replacement(reference, outside), reference.text) << c.text;
        }
    }
}

TEST(PathReferenceParserTest, ReplacementsFallBackToAbsolutePathsOrNothing) {
    Targets moved = targets();
    moved[kAlpha] = {.path = "/srv/Alpha", .present = true, .aliases = {kRoot + "/Alpha"}};
    const PathReferenceParser before = parser();
    const PathReferenceParser after(kRoot, moved, variables(), kHome);
    // Out of the home folder, out of the variable's folder, out of the root.
    EXPECT_EQ(after.replacement(only(before, "~/Lib/Alpha/x"), kFile), "/srv/Alpha/x");
    EXPECT_EQ(after.replacement(only(before, "$DATA/x"), kFile), "/srv/Alpha/data/x");
    EXPECT_EQ(after.replacement(only(before, "Alpha/x/y"), kFile), "/srv/Alpha/x/y");

    // A removed variable, an unknown target and an absent one give nothing.
    const PathReferenceParser withoutVariables(kRoot, targets(), {}, kHome);
    EXPECT_EQ(withoutVariables.replacement(only(before, "$DATA/x"), kFile), std::nullopt);
    PathReference unknown = only(before, "/home/u/Lib/Alpha/x");
    unknown.targetUUID = "FFFFFFFF-0000-4000-8000-000000000001";
    EXPECT_EQ(before.replacement(unknown, kFile), std::nullopt);
    Targets absent = targets();
    absent[kAlpha].present = false;
    EXPECT_EQ(PathReferenceParser(kRoot, absent, {}, kHome)
                  .replacement(only(before, "/home/u/Lib/Alpha/x"), kFile),
              std::nullopt);

    // The folders themselves keep their short forms.
    const PathReferenceParser homeRoot(kHome, {}, {{"$H", kHome + "/d"}}, kHome);
    EXPECT_EQ(homeRoot.replacement(only(homeRoot, "~/"), kHome + "/n.md"), "~/");
    EXPECT_EQ(homeRoot.replacement(only(homeRoot, "$H/"), kHome + "/n.md"), "$H/");
}

TEST(PathReferenceParserTest, FileUrlsOfFoldersEndInASlash) {
    Targets moved = targets();
    moved[kAlpha] = {.path = kRoot + "/Beta", .present = true, .aliases = {kRoot + "/Alpha"}};
    PathReferenceParser::Options options;
    options.isFolder = [](const std::string& path) { return path == kRoot + "/Beta"; };
    const PathReferenceParser after(kRoot, moved, {}, kHome, options);
    const PathReference folder = only(parser(), "file:///home/u/Lib/Alpha/");
    EXPECT_EQ(after.replacement(folder, kFile), "file:///home/u/Lib/Beta/");
    const PathReference file = only(parser(), "file:///home/u/Lib/Alpha/x.md");
    EXPECT_EQ(after.replacement(file, kFile), "file:///home/u/Lib/Beta/x.md");
}

TEST(PathReferenceParserTest, FoldedAliasesComeBackOnlyWhereTheTableHasThem) {
    PathReferenceParser::Options macOS;
    macOS.aliases = &storage::PathAliasTable::macOS();
    const Targets before = {{kAlpha, {.path = "/var/Lib/A", .present = true, .aliases = {}}}};
    const Targets after = {
        {kAlpha, {.path = "/var/Lib/B", .present = true, .aliases = {"/var/Lib/A"}}}};
    const PathReferenceParser old("/var/Lib", before, {}, kHome, macOS);
    const PathReferenceParser now("/var/Lib", after, {}, kHome, macOS);
    const PathReference absolute = only(old, "/private/var/Lib/A/x", "/var/Lib/A/n.md");
    EXPECT_TRUE(absolute.privatePrefix);
    EXPECT_EQ(absolute.targetUUID, kAlpha);
    EXPECT_EQ(now.replacement(absolute, "/var/Lib/A/n.md"), "/private/var/Lib/B/x");
    const PathReference url = only(old, "file:///private/var/Lib/A/x", "/var/Lib/A/n.md");
    EXPECT_TRUE(url.privatePrefix);
    EXPECT_EQ(now.replacement(url, "/var/Lib/A/n.md"), "file:///private/var/Lib/B/x");

    // This system folds nothing: "/private/var" is a folder of its own.
    const PathReferenceParser linux("/var/Lib", before, {}, kHome);
    const PathReferenceParser::Result result =
        linux.parse("/private/var/Lib/A/x", "/var/Lib/A/n.md");
    EXPECT_TRUE(result.references.empty());
    ASSERT_EQ(result.unresolved.size(), 1u);
}

TEST(PathReferenceParserTest, SpacedRangesCoverEveryWrittenForm) {
    const PathReferenceParser references = parser();
    const std::string text =
        "a /home/u/Lib/My Bubble/n.md b ~/Lib/My Bubble c ../../My Bubble/x "
        "\\/home\\/u\\/Lib\\/My Bubble\\/y x/home/u/Lib/My Bubble /home/u/Lib/My Bubbles";
    std::vector<std::string> spelled;
    for (const PathReferenceParser::Range& range : references.spacedRanges(text, kFile))
        spelled.push_back(text.substr(range.begin, range.end - range.begin));
    const std::vector<std::string> expected = {"/home/u/Lib/My Bubble/n.md", "~/Lib/My Bubble",
                                               "../../My Bubble/x",
                                               "\\/home\\/u\\/Lib\\/My Bubble\\/y"};
    EXPECT_EQ(spelled, expected);
}

TEST(PathReferenceParserTest, SpacedFormsFollowTheDocumentsFolder) {
    const PathReferenceParser references = parser();
    const std::string other = kRoot + "/项目/doc.md";
    const struct {
        std::string text;
        std::string file;
        std::vector<Found> expected;
    } cases[] = {
        {"../../My Bubble/x",
         kFile,
         {ref("../../My Bubble/x", Style::fileRelative, kSpaced, "/x")}},
        {"../My Bubble/x", other, {ref("../My Bubble/x", Style::fileRelative, kSpaced, "/x")}},
        // From the first folder "../My Bubble" is no form of the target: the bare tokens
        // stand alone.
        {"../My Bubble/x",
         kFile,
         {ref("../My", Style::fileRelative, kAlpha, "/My"), unresolved("Bubble/x")}},
        {"no spaced name here: ../My", kFile, {ref("../My", Style::fileRelative, kAlpha, "/My")}},
    };
    for (const auto& c : cases) {
        const std::vector<Found> got = found(references.parse(c.text, c.file));
        EXPECT_TRUE(same(got, c.expected))
            << c.text << " in " << c.file << "\n  got:      " << describe(got)
            << "\n  expected: " << describe(c.expected);
    }
}

TEST(PathReferenceParserTest, PathologicalInputIsBoundedByTheTimeLimit) {
    // Hundreds of spaced targets make every position of a long line try every form; without
    // a limit this line alone would take minutes.
    Targets many;
    for (int i = 0; i < 400; ++i) {
        many[fmt::format("AAAAAAAA-0000-4000-8000-{:012}", i)] = {
            .path = fmt::format("{}/Bubble {} with spaces", kRoot, i),
            .present = true,
            .aliases = {}};
    }
    const PathReferenceParser references(kRoot, many, {}, kHome);
    std::string line = "Bubble 7 with spaces:";  // a line that may hold a spaced form
    while (line.size() < (std::size_t{256} << 10))
        line += " /B";
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)references.parse(line, kFile);
        ADD_FAILURE() << "the search should have run out of time";
    } catch (const base::RegexError& error) {
        EXPECT_EQ(error.kind(), base::RegexError::Kind::timeLimitExceeded);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // The main pattern is linear, and a literal of a million components costs no more than
    // the target forms: an unclosed quote before a 4 MiB token, and a line of many quoted
    // runs, parse within the limit.
    std::string token = "\"";
    while (token.size() < (std::size_t{4} << 20))
        token += "a/";
    const PathReferenceParser::Result one = parser().parse(token, kFile);
    EXPECT_TRUE(one.references.empty());
    ASSERT_EQ(one.unresolved.size(), 1u);
    EXPECT_EQ(base::graphemeCount(one.unresolved[0].context), 160u);
    std::string quotes;
    while (quotes.size() < (std::size_t{256} << 10))
        quotes += "\"/x\" ";
    const PathReferenceParser::Result quoted = parser().parse(quotes, kFile);
    EXPECT_EQ(quoted.unresolved.size(), quotes.size() / 5);
}

}  // namespace
}  // namespace velto::core::pathreferenceparsertest
