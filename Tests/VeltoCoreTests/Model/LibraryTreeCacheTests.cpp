#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Model/LibraryTreeCache.hpp"

namespace velto::core {
namespace {

// ---- Texts of the cache ----

std::string bubbleText(const std::string& id, int depth, const std::string& children = "",
                       const std::string& meta = "", const std::string& members = "") {
    std::string parent;
    if (std::size_t slash = id.rfind('/'); slash != std::string::npos) {
        parent = R"(,"parentID":{"rawValue":")" + id.substr(0, slash) + R"("})";
    }
    const std::string name = id.substr(id.rfind('/') == std::string::npos ? 0 : id.rfind('/') + 1);
    return R"({"id":{"rawValue":")" + id + R"("},"uuid":"0A1B2C3D-4E5F-4A6B-8C7D-)" +
           std::string(12 - std::to_string(depth).size(), '0') + std::to_string(depth) +
           R"(","name":")" + name + R"(","folderName":")" + name + R"(","url":"file:///library/)" +
           id + R"(/","format":"bubble","sourceFormat":"bubble",)" +
           R"("meta":{"input":null,"hidden":false,"order":[],"demo":false)" + meta + "}" +
           R"(,"executionDirectory":"file:///store/)" + std::to_string(depth) + R"(/","depth":)" +
           std::to_string(depth / 2 - 1) + parent + R"(,"children":[)" + children +
           R"(],"effectiveHidden":false)" + members + "}";
}

std::string treeText(const std::string& roots, const std::string& members = "") {
    return R"({"rootURL":"file:///library/","roots":[)" + roots +
           R"(],"generatedAt":12.5,"warnings":[{"url":"file:///library/x","reason":"无法读取"}])" +
           members + "}";
}

// A library of a few levels whose metas hold unknown members of every kind.
std::string libraryText() {
    std::string roots;
    for (int r = 0; r < 3; ++r) {
        const std::string root = "R" + std::to_string(r);
        std::string kids;
        for (int k = 0; k < 3; ++k) {
            const std::string kid = root + "/k" + std::to_string(k);
            std::string leaves;
            for (int l = 0; l < 2; ++l) {
                if (l) leaves += ",";
                leaves += bubbleText(kid + "/l" + std::to_string(l), 6, "",
                                     R"(,"sessionID":"7F1B2C3D-4E5F-4A6B-8C7D-00000000000)" +
                                         std::to_string(l) + R"(","n":[1.10,-0,1e400])");
            }
            if (k) kids += ",";
            kids += bubbleText(kid, 4, leaves, R"(,"icon":"star","x":{"a":[true,null,"\u00e9"]})");
        }
        if (r) roots += ",";
        std::string text = bubbleText(root, 2, kids, R"(,"builtin":"history")");
        text.replace(text.find(R"("order":[])"), 10, R"("order":["k2","k0"])");
        roots += text;
    }
    return treeText(roots);
}

// ---- What a reading gives ----

struct Failure {
    base::JsonError::Kind kind;
    std::string message;
    std::optional<std::size_t> offset;
    friend bool operator==(const Failure&, const Failure&) = default;
};

using Outcome = std::variant<std::string, Failure>;

template <class Read>
Outcome outcome(Read&& read) {
    try {
        LibraryTree tree = read();
        // Encoded, and each field compared through the tree's equality below.
        return tree.encoded();
    } catch (const base::JsonError& error) {
        return Failure{error.kind(), error.what(), error.offset()};
    }
}

// The reading the cache has always had: the reader's tree, then the conversion.
Outcome generic(const std::string& text) {
    return outcome([&] {
        base::JsonReadOptions options;
        options.maxDepth = 512;
        options.maxBytes = std::size_t{1} << 30;
        return LibraryTree::decode(base::JsonReader::parse(text, options));
    });
}

std::string describe(const Outcome& result) {
    if (const auto* text = std::get_if<std::string>(&result)) return "tree " + *text;
    const Failure& failure = std::get<Failure>(result);
    return "error " + failure.message + " at " +
           (failure.offset ? std::to_string(*failure.offset) : "-");
}

// The direct reading, whole, in the smallest pieces and in pieces shared out among threads,
// against the generic one: where it takes a text it gives the generic reading's value, and
// with the fallback every answer is the generic reading's. True when the direct reading
// took the text every way.
bool expectSameAsGeneric(const std::string& text, const std::string& label) {
    const Outcome expected = generic(text);
    bool taken = true;
    for (const detail::LibraryTreeCacheSplits splits :
         {detail::LibraryTreeCacheSplits{}, detail::LibraryTreeCacheSplits{0, 0},
          detail::LibraryTreeCacheSplits{0, 0, 0}}) {
        const std::string how = label + (splits.tree != 0        ? " (whole)"
                                         : splits.perThread != 0 ? " (in pieces)"
                                                                 : " (in pieces on threads)");
        const Outcome direct =
            outcome([&] { return detail::readLibraryTreeCacheDirectly(text, splits); });
        if (std::holds_alternative<std::string>(direct)) {
            EXPECT_EQ(describe(direct), describe(expected)) << how;
            if (std::holds_alternative<std::string>(expected)) {
                EXPECT_EQ(detail::readLibraryTreeCacheDirectly(text, splits),
                          LibraryTree::decode(base::JsonReader::parse(
                              text, base::JsonReadOptions{.maxDepth = 512,
                                                          .maxBytes = std::size_t{1} << 30})))
                    << how;
            }
        } else {
            taken = false;
            if (std::getenv("DEBUG_DIRECT"))
                std::fprintf(stderr, "%s: %s\n", how.c_str(), describe(direct).c_str());
        }
        const Outcome actual =
            outcome([&] { return detail::decodeLibraryTreeCache(text, splits); });
        EXPECT_EQ(describe(actual), describe(expected)) << how;
    }
    return taken;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string nested(char open, char close, int levels, const std::string& inside = "") {
    return std::string(static_cast<std::size_t>(levels), open) + inside +
           std::string(static_cast<std::size_t>(levels), close);
}

// A chain of Bubbles, each the only child of the one before, down to `leafDepth`.
std::string chainText(int leafDepth) {
    std::string inner;
    for (int depth = leafDepth; depth >= 2; depth -= 2) {
        std::string id = "c";
        for (int d = 4; d <= depth; d += 2)
            id += "/c";
        inner = bubbleText(id, depth, inner);
    }
    return treeText(inner);
}

TEST(LibraryTreeCache, DirectReadingGivesWhatTheGenericReadingGives) {
    const std::string library = libraryText();
    const std::string leaf = bubbleText("L", 2);
    struct Case {
        std::string label;
        std::string text;
        bool direct = false;  // read without the generic reading
    };
    const std::vector<Case> cases = {
        {"a library", library, true},
        {"a byte order mark", "\xEF\xBB\xBF" + library, true},
        {"white space everywhere",
         replaced(replaced(library, R"("roots":[)", " \"roots\" :\n[ "), R"(,"children":[)",
                  "\t,\r\n\"children\" : [ "),
         true},
        {"trailing white space", library + " \n", true},
        {"trailing content", library + "{}"},
        {"cut short", library.substr(0, library.size() / 2)},
        {"empty", ""},
        {"an array", "[" + library + "]"},
        {"no roots", treeText(""), true},
        // Repeated keys: the reader keeps the last value, where the key first stood.
        {"a repeated tree key",
         replaced(library, R"("generatedAt":12.5)", R"("generatedAt":1,"generatedAt":12.5)")},
        {"a repeated Bubble key",
         treeText(replaced(leaf, R"("name":"L")", R"("name":"first","name":"L")"))},
        {"a repeated required key turned bad",
         treeText(replaced(leaf, R"("name":"L")", R"("name":"L","name":7)"))},
        {"repeated roots", replaced(library, R"("generatedAt")", R"("roots":[],"generatedAt")")},
        {"repeated children",
         treeText(replaced(leaf, R"("children":[])",
                           R"("children":[],"children":[)" + bubbleText("L/x", 4) + "]"))},
        {"a repeated meta key", treeText(bubbleText("L", 2, "", R"(,"icon":"a","icon":"b")"))},
        {"a repeated unknown meta key",
         treeText(bubbleText("L", 2, "", R"(,"u":1,"v":2,"u":{"a":1,"a":[2]})"))},
        {"canonically equal unknown keys",
         treeText(
             bubbleText("L", 2, "", ",\"\xC3\xA9\":1,\"e\xCC\x81\":2,\"\xE2\x84\xAA\":3,\"K\":4")),
         true},
        {"canonically equal and repeated unknown keys",
         treeText(bubbleText("L", 2, "", ",\"\xC3\xA9\":1,\"e\xCC\x81\":2,\"\xC3\xA9\":3"))},
        {"a repeated id key",
         treeText(replaced(leaf, R"({"rawValue":"L"})", R"({"rawValue":"x","rawValue":"L"})"))},
        {"a repeated warning key",
         replaced(library, R"("reason":"无法读取")", R"("reason":"a","reason":"无法读取")")},
        // Keys and strings with escapes.
        {"escaped keys",
         replaced(replaced(library, R"("name")", R"("na\u006de")"), R"("children")",
                  R"("childre\u006e")"),
         true},
        {"an escaped roots key", replaced(library, R"("roots")", R"("r\u006fots")"), true},
        {"escaped strings",
         treeText(replaced(leaf, R"("name":"L")",
                           R"("name":"a\"b\\c\/d\n\u00e9\ud83d\ude00 and more than sixty-four )"
                           R"(bytes of text so that the long path reads it")")),
         true},
        {"a lone surrogate", treeText(replaced(leaf, R"("name":"L")", R"("name":"\ud800")"))},
        {"a bad escape", treeText(replaced(leaf, R"("name":"L")", R"("name":"\x")"))},
        {"a control character", treeText(replaced(leaf, R"("name":"L")", "\"name\":\"a\x01\""))},
        // Text that is no UTF-8.
        {"a stray byte", treeText(replaced(leaf, R"("name":"L")", "\"name\":\"\xFF\""))},
        {"an overlong form", treeText(replaced(leaf, R"("name":"L")", "\"name\":\"\xC0\xAF\""))},
        {"a stray byte in an unknown member",
         treeText(bubbleText("L", 2, "", "", ",\"other\":\"\xED\xA0\x80\""))},
        // Numbers keep their text; the reader's grammar holds everywhere.
        {"numbers",
         treeText(bubbleText("L", 2, "", R"(,"n":[1.10,-0,1e400,123456789012345678901234567890])")),
         true},
        {"a depth written as a fraction",
         treeText(replaced(leaf, R"("depth":0)", R"("depth":0.0e5)")), true},
        {"a depth out of range", treeText(replaced(leaf, R"("depth":0)", R"("depth":2147483648)"))},
        {"a number out of the grammar", treeText(replaced(leaf, R"("depth":0)", R"("depth":01)"))},
        {"a bad number in an unknown member", treeText(bubbleText("L", 2, "", "", R"(,"x":-)"))},
        {"a bad literal in an unknown member",
         treeText(bubbleText("L", 2, "", "", R"(,"x":[tru])"))},
        {"a time out of range",
         replaced(library, R"("generatedAt":12.5)", R"("generatedAt":1e300)")},
        // Members missing, null or of the wrong kind.
        {"null optional members",
         treeText(replaced(replaced(leaf, R"("sourceFormat":"bubble")", R"("sourceFormat":null)"),
                           R"("uuid":")", R"("skillURL":null,"uuid":null,"x":")")),
         true},
        {"a null name", treeText(replaced(leaf, R"("name":"L")", R"("name":null)"))},
        {"no name", treeText(replaced(leaf, R"("name":"L",)", ""))},
        {"children not a list", treeText(replaced(leaf, R"("children":[])", R"("children":{})"))},
        {"roots null", replaced(library, R"("roots":[)", R"("roots":null,"x":[)")},
        {"a bad URL", treeText(replaced(leaf, R"("url":"file:///library/L/")", R"("url":"/L")"))},
        {"a bad UUID", treeText(replaced(leaf, R"("uuid":"0A)", R"("uuid":"ZA)"))},
        {"a bad format", treeText(replaced(leaf, R"("format":"bubble")", R"("format":"x")"))},
        {"a bare id", treeText(replaced(leaf, R"({"rawValue":"L"})", R"("L")"))},
        {"meta fields",
         treeText(bubbleText("L", 2, "",
                             R"(,"icon":null,"expanded":false,"kind":"",)"
                             R"("refs":[1],"trigger":"每天","interactive":"p")")),
         true},
        {"a meta field of the wrong kind",
         treeText(replaced(leaf, R"("hidden":false)", R"("hidden":"yes")"))},

        {"an order with a number", treeText(replaced(leaf, R"("order":[])", R"("order":[1])"))},
        {"an input",
         treeText(
             replaced(leaf, R"("input":null)", R"("input":{"what":"w","files":true,"other":1})")),
         true},
        {"an input without what", treeText(replaced(leaf, R"("input":null)", R"("input":{})"))},
        {"unknown members everywhere",
         replaced(treeText(bubbleText("L", 2, "", "", R"(,"x":{"y":[{}]})"), R"(,"z":null)"),
                  R"({"rawValue":"L"})", R"({"rawValue":"L","q":[]})"),
         true},
        {"a warning without a reason", replaced(library, R"(,"reason":"无法读取")", "")},
        // Nesting up to the reader's limit and one level past it.
        {"an unknown value at the depth limit",
         treeText(bubbleText("L", 2, "", ",\"deep\":" + nested('[', ']', 508))), true},
        {"an unknown value past the depth limit",
         treeText(bubbleText("L", 2, "", ",\"deep\":" + nested('[', ']', 509)))},
        {"Bubbles at the depth limit", chainText(508), true},
        {"Bubbles past the depth limit", chainText(510)},
        {"brackets far past the limit", treeText(nested('[', ']', 100'000))},
    };
    for (const Case& c : cases) {
        const bool taken = expectSameAsGeneric(c.text, c.label);
        if (c.direct) {
            EXPECT_TRUE(taken) << c.label << " left to the generic reading";
        }
    }
}

// Random damage to a cache: wherever it lands, the direct reading answers as the generic one.
TEST(LibraryTreeCache, DamagedTextsAreReadAsTheGenericReadingReadsThem) {
    const std::string library = libraryText();
    std::mt19937 random(20261217);
    const std::string bytes = "{}[]\",:\\ 0-e.xn\xC3\xA9\xFF";
    for (int round = 0; round < 400; ++round) {
        std::string text = library;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % text.size();
            const char byte = bytes[random() % bytes.size()];
            switch (random() % 3) {
                case 0:
                    text.insert(at, 1, byte);
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    text[at] = byte;
                    break;
            }
        }
        expectSameAsGeneric(text, "round " + std::to_string(round));
    }
}

// Names full of escaped quotes, backslashes and brackets, at every position relative to the
// blocks the pieces are found in: every piece boundary is found, so nothing falls back.
TEST(LibraryTreeCache, PiecesAreFoundAcrossEscapesAndBrackets) {
    std::mt19937 random(7);
    const std::vector<std::string> tokens = {R"(\")", R"(\\)",    "}",         "]",     "{", "[",
                                             "x",     "\xC3\xA9", R"(\u005c)", R"(\/)", " ", ","};
    auto name = [&] {
        std::string text;
        for (int n = static_cast<int>(random() % 90); n > 0; --n)
            text += tokens[random() % tokens.size()];
        return text;
    };
    for (int round = 0; round < 60; ++round) {
        std::string roots;
        for (int r = 0; r < 3; ++r) {
            std::string kids;
            for (int k = 0; k < 3; ++k) {
                std::string kid = bubbleText("R/k", 4, "", ",\"n\":\"" + name() + "\"");
                kids +=
                    (k ? "," : "") + replaced(kid, R"("name":"k")", "\"name\":\"" + name() + "\"");
            }
            roots += (r ? "," : "") + replaced(bubbleText("R", 2, kids), R"("name":"R")",
                                               "\"name\":\"" + name() + "\"");
        }
        const std::string text = treeText(roots);
        EXPECT_TRUE(expectSameAsGeneric(text, "round " + std::to_string(round)));
        // The tree's skeleton, and each root's, and each child alone, on one thread or more.
        for (const detail::LibraryTreeCacheSplits splits :
             {detail::LibraryTreeCacheSplits{0, 0}, detail::LibraryTreeCacheSplits{0, 0, 0}}) {
            std::size_t documents = 0;
            detail::readLibraryTreeCacheDirectly(text, splits, &documents);
            EXPECT_EQ(documents, 1u + 3u + 9u) << "round " << round;
        }
    }
    // An escaped quote and a bracket behind it, at every offset from the piece's start.
    for (int shift = 0; shift < 64; ++shift) {
        const std::string tricky =
            std::string(static_cast<std::size_t>(shift), 'x') + R"(\"}])" + std::string(70, 'x');
        const std::string root = replaced(bubbleText("R", 2, bubbleText("R/k", 4)), R"("name":"R")",
                                          "\"name\":\"" + tricky + "\"");
        const std::string text = treeText(root + "," + root);
        EXPECT_TRUE(expectSameAsGeneric(text, "shift " + std::to_string(shift)));
        std::size_t documents = 0;
        detail::readLibraryTreeCacheDirectly(text, {0, 0}, &documents);
        EXPECT_EQ(documents, 1u + 2u + 2u) << "shift " << shift;
    }
}

// A cache with what is hard to read: values of repeated keys, escaped keys, numbers that
// no double holds, text beyond ASCII and nesting at the limit come back as written.
TEST(LibraryTreeCache, HostileFixtureRoundTrips) {
    const std::string deep = nested('[', ']', 508, "1.10");
    std::string meta = R"(,"n":[1.10,-0,1e400,123456789012345678901234567890],"名":"值 \u00e9")"
                       R"(,"u":1,"u":{"a":1,"a":2},"deep":)" +
                       deep;
    std::string text = treeText(replaced(bubbleText("L", 2, bubbleText("L/k", 4), meta),
                                         R"("name":"L")", R"("name":"first","na\u006de":"L")"));
    LibraryTree tree = LibraryTree::decode(text);
    const std::string written = tree.encoded();
    // The last of the repeated values, in the place of the first.
    EXPECT_EQ(tree.roots()[0].name(), "L");
    const JSONMap& extra = tree.roots()[0].meta().extra;
    EXPECT_EQ(extra.at("u").text(), R"({"a":2})");
    EXPECT_EQ(extra.at("n").text(), "[1.10,-0,1e400,123456789012345678901234567890]");
    EXPECT_EQ(extra.at("名").text(), "\"值 é\"");
    EXPECT_EQ(extra.at("deep").text(), deep);
    EXPECT_NE(written.find("[1.10,-0,1e400,123456789012345678901234567890]"), std::string::npos);

    // Unknown meta members are written in the order of their map, so the bytes of a
    // second round may differ in that order only; the value may not.
    LibraryTree back = LibraryTree::decode(written);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(LibraryTree::decode(back.encoded()), tree);
    EXPECT_EQ(detail::decodeLibraryTreeCache(written, {0, 0}), tree);
    expectSameAsGeneric(text, "the fixture");
    expectSameAsGeneric(written, "the fixture written");

    // Past the limit, or with bytes that are no UTF-8, it fails as it always has.
    for (const auto& [damaged, kind] :
         {std::pair{replaced(text, deep, "[" + deep + "]"), base::JsonError::Kind::depthLimit},
          std::pair{replaced(text, "值", "\xE5\x80"), base::JsonError::Kind::invalidUtf8}}) {
        const Outcome result = outcome([&] { return LibraryTree::decode(damaged); });
        ASSERT_TRUE(std::holds_alternative<Failure>(result)) << describe(result);
        EXPECT_EQ(std::get<Failure>(result).kind, kind);
        EXPECT_EQ(describe(result), describe(generic(damaged)));
    }
}

TEST(LibraryTreeCache, LargeLibrariesAreReadInPiecesAsWhole) {
    // Larger than the size at which the tree is read root by root.
    std::string roots;
    std::size_t size = 0;
    for (int r = 0; size < (std::size_t{1} << 20) + 4096; ++r) {
        std::string kids;
        for (int k = 0; k < 20; ++k) {
            if (k) kids += ",";
            kids += bubbleText("R" + std::to_string(r) + "/k" + std::to_string(k), 4, "",
                               R"(,"sessionID":"7F1B2C3D-4E5F-4A6B-8C7D-000000000001")");
        }
        const std::string root = bubbleText("R" + std::to_string(r), 2, kids);
        size += root.size();
        roots += (r ? "," : "") + root;
    }
    const std::string text = treeText(roots);
    LibraryTree tree = LibraryTree::decode(text);
    EXPECT_EQ(tree.encoded(), text);
    EXPECT_TRUE(expectSameAsGeneric(text, "a large library"));
}

}  // namespace
}  // namespace velto::core
