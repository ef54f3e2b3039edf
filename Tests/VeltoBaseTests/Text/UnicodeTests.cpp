#include "VeltoBase/Text/Unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace velto::base {
namespace {

// An independent oracle: ICU's own decoder, which rejects the same ill-formed sequences.
bool icuSaysValid(const std::string& s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

const std::string kComposedE = "\xC3\xA9";                               // U+00E9
const std::string kDecomposedE = "e\xCC\x81";                            // e + U+0301
const std::string kHangul = "\xED\x95\x9C";                              // U+D55C 한
const std::string kHangulJamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // U+1112 U+1161 U+11AB
const std::string kKelvin = "\xE2\x84\xAA";                              // U+212A KELVIN SIGN

TEST(Unicode, ValidatesUtf8Strictly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii text, longer than one word", true},
        {"\xC2\x80", true},  // U+0080
        {"\xDF\xBF", true},  // U+07FF
        {"历史记录", true},
        {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},       // U+E000, just above them
        {"\xEF\xBF\xBF", true},       // U+FFFF
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong 3-byte
        {"\xE0\x9F\xBF", false},      // overlong 3-byte, highest
        {"\xF0\x80\x80\xAF", false},  // overlong 4-byte
        {"\xF0\x8F\xBF\xBF", false},  // overlong 4-byte, highest
        {"\xED\xA0\x80", false},      // U+D800
        {"\xED\xBF\xBF", false},      // U+DFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},              // lone continuation byte
        {"\xE5\x8E", false},          // truncated 历
        {"abcdefgh\xC3", false},      // truncated after a full ASCII word
        {"\xC3\x28", false},          // bad continuation
        {"\xE5\x8E\x86\x80", false},  // stray continuation after a character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(icuSaysValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Unicode, ValidationAgreesWithIcuOnRandomBytes) {
    std::mt19937 random(12345);
    const std::vector<std::string> seeds = {"历史记录 abc", "e\xCC\x81\xF0\x9F\x98\x80",
                                            "ascii only"};
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int mutations = 1 + static_cast<int>(random() % 3);
        for (int m = 0; m < mutations; ++m) {
            s[random() % s.size()] = static_cast<char>(random() % 256);
        }
        ASSERT_EQ(isValidUtf8(s), icuSaysValid(s)) << testing::PrintToString(s);
    }
}

TEST(Unicode, NormalizesComposedAndDecomposedForms) {
    EXPECT_EQ(normalizeNFC(kDecomposedE), kComposedE);
    EXPECT_EQ(normalizeNFD(kComposedE), kDecomposedE);
    EXPECT_EQ(normalizeNFC(kHangulJamo), kHangul);
    EXPECT_EQ(normalizeNFD(kHangul), kHangulJamo);
    EXPECT_EQ(normalizeNFC("caf" + kDecomposedE + ".txt"), "caf" + kComposedE + ".txt");
    EXPECT_EQ(normalizeNFC(kKelvin), "K");
    // Combining marks are put in canonical order.
    EXPECT_EQ(normalizeNFD("a\xCC\x87\xCC\xA3"), "a\xCC\xA3\xCC\x87");

    EXPECT_TRUE(isNFC("plain"));
    EXPECT_TRUE(isNFC(kComposedE));
    EXPECT_TRUE(isNFC(kHangul));
    EXPECT_FALSE(isNFC(kDecomposedE));
    EXPECT_FALSE(isNFC(kHangulJamo));
    EXPECT_FALSE(isNFC(kKelvin));
}

TEST(Unicode, CanonicalEqualityAndHashAgree) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {kComposedE, kDecomposedE, true},
        {"r" + kComposedE + "sum" + kComposedE, "r" + kDecomposedE + "sum" + kComposedE, true},
        {kHangul, kHangulJamo, true},
        {"K", kKelvin, true},
        {"a\xCC\x87\xCC\xA3", "a\xCC\xA3\xCC\x87", true},
        {"abc", "abc", true},
        {"abc", "ABC", false},
        {kComposedE, "e", false},
        {"\xFF", "\xFE", false},          // distinct invalid names stay distinct
        {"\xFF", "\xEF\xBF\xBD", false},  // and never equal U+FFFD
        {"a\xFF" + kDecomposedE, "a\xFF" + kComposedE, false},  // invalid: bytes only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(normalizeNFC(c.a) == normalizeNFC(c.b), c.equal) << c.a << " / " << c.b;
        if (c.equal) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b)) << c.a << " / " << c.b;
        }
        EXPECT_EQ(compareCanonically(c.a, c.b) == 0, c.equal);
    }
    EXPECT_EQ(normalizeNFC("a\xFF" + kDecomposedE), "a\xFF" + kDecomposedE);
    EXPECT_FALSE(isNFC("\xFF"));
}

TEST(Unicode, CanonicalKeysFindEitherSpelling) {
    std::unordered_set<std::string, CanonicalHash, CanonicalEqual> names;
    names.insert("caf" + kComposedE);
    names.insert(kHangulJamo);
    EXPECT_EQ(names.count("caf" + kDecomposedE), 1U);
    EXPECT_EQ(names.count(kHangul), 1U);
    EXPECT_FALSE(names.insert("caf" + kDecomposedE).second);
    EXPECT_EQ(names.count("cafe"), 0U);
}

TEST(Unicode, ComparesCanonicallyByScalarValues) {
    EXPECT_LT(compareCanonically("A/x", "B"), 0);
    EXPECT_LT(compareCanonically("B", "a"), 0);  // not case-insensitive
    EXPECT_LT(compareCanonically("z", kComposedE), 0);
    EXPECT_GT(compareCanonically(kDecomposedE, "f"), 0);  // e + mark normalises to U+00E9
    EXPECT_GT(compareCanonically("\xF0\x9F\x98\x80", "\xEF\xBD\x81"), 0);  // U+1F600 > U+FF41
    EXPECT_EQ(compareCanonically("file10", "file10"), 0);
    EXPECT_LT(compareCanonically("file10", "file2"), 0);  // not numeric
}

TEST(Unicode, FoldsCase) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Report.TXT", "report.txt"},
        {"Straße", "strasse"},
        {"ΣΑΣ ς", "σασ σ"},
        {"\xEF\xAC\x81le", "file"},  // U+FB01 ligature fi
        {"İ", "i\xCC\x87"},          // dotted capital I: i + combining dot
        {kKelvin, "k"},
        {"ÉCOLE", "école"},
        {"E\xCC\x81"
         "COLE",
         "école"},  // decomposed input comes out composed
        {"历史", "历史"},
        {"\xFF"
         "ABC",
         "\xFF"
         "ABC"},  // invalid: unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(caseFold(c.in), c.out) << c.in;

    EXPECT_TRUE(equalIgnoringCaseAndNormalization("Straße", "STRASSE"));
    EXPECT_TRUE(equalIgnoringCaseAndNormalization("Caf" + kComposedE, "CAFE\xCC\x81"));
    EXPECT_TRUE(equalIgnoringCaseAndNormalization("Notes.MD", "notes.md"));
    EXPECT_FALSE(equalIgnoringCaseAndNormalization("notes.md", "notes.mdx"));
    EXPECT_FALSE(equalIgnoringCaseAndNormalization("a", "b"));
    EXPECT_FALSE(equalIgnoringCaseAndNormalization("cafe", "caf" + kComposedE));
}

TEST(Unicode, FoldsWidth) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ＡＢＣ１２３", "ABC123"},
        {"ａｂｃ", "abc"},
        {"９：３０", "9:30"},
        {"每周一，三", "每周一,三"},
        {"每周\xE3\x80\x80一", "每周 一"},  // U+3000 ideographic space
        {"（备注）！？；～＄＠＃％＆＊＋－＝／＼＂＇｀＾＿｛｝［］＜＞｜",
         "(备注)!?;~$@#%&*+-=/\\\"'`^_{}[]<>|"},
        {"￥１００", "¥100"},
        {"、。「」", "、。「」"},  // CJK punctuation has no narrow form and stays
        {"ｶﾞｷﾞｱ", "ガギア"},       // half-width katakana widen, voicing marks compose
        {"ﾞ", "゛"},               // a voicing mark with nothing to compose with
        {"历史记录", "历史记录"},
        {"plain ASCII", "plain ASCII"},
        {"\xFF\xEF\xBC\xA1", "\xFF\xEF\xBC\xA1"},  // invalid: unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(foldWidth(c.in), c.out) << c.in;
}

TEST(Unicode, TransliteratesHanToToneFreePinyin) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"历史记录", "li shi ji lu"},
        {"北京", "bei jing"},
        {"女儿", "nu er"},
        {"文件2.txt", "wen jian2.txt"},
        {"Привет", "Privet"},
        {"张伟", "zhang wei"},
        {"文件", "wen jian"},
        {"report", "report"},
        {"Caf" + kComposedE, "Cafe"},
        {"\xFF"
         "北京",
         "\xFF"
         "北京"},
    };
    for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the cache
        for (const Case& c : cases)
            EXPECT_EQ(hanToLatin(c.in), c.out) << c.in;
    }
}

TEST(Unicode, CountsGraphemeClusters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"\n\r", 2},
        {kDecomposedE, 1},
        {"e\xCC\x81\xCC\xA3x", 2},
        {kHangulJamo, 1},
        {"历史记录", 4},
        {"\xF0\x9F\x98\x80", 1},                                  // 😀
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                  // 👍🏽
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},                  // 🇨🇳
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3\xF0\x9F\x87\xAF", 2},  // flag + lone indicator
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
         "\xF0\x9F\x91\xA6",
         1},  // 👨‍👩‍👧‍👦
        {"a\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"
         "b",
         3},  // a 👩‍💻 b
        {"\xFF\xFE", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graphemeCount(c.text), c.count) << testing::PrintToString(c.text);
    }
}

TEST(UnicodeTest, GraphemePrefixesAndBoundariesNeverSplitACharacter) {
    const std::string accented = "e\xCC\x81";  // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // 👨‍👩
    const std::string text = "a" + accented + family + "\r\nz";
    EXPECT_EQ(firstGraphemes(text, 0), "");
    EXPECT_EQ(firstGraphemes(text, 2), "a" + accented);
    EXPECT_EQ(firstGraphemes(text, 3), "a" + accented + family);
    EXPECT_EQ(firstGraphemes(text, 4), "a" + accented + family + "\r\n");
    EXPECT_EQ(firstGraphemes(text, 99), text);
    EXPECT_EQ(firstGraphemes("abc", 2), "ab");

    const std::size_t mark = 2;                          // between "e" and its accent
    const std::size_t joiner = 1 + accented.size() + 4;  // after the first person
    const std::size_t lineFeed = text.size() - 2;        // between CR and LF
    for (const std::size_t inside : {mark, joiner, lineFeed})
        EXPECT_FALSE(isGraphemeBoundary(text, inside)) << inside;
    for (const std::size_t between :
         {std::size_t{0}, std::size_t{1}, 1 + accented.size(), text.size() - 1, text.size()})
        EXPECT_TRUE(isGraphemeBoundary(text, between)) << between;
}

}  // namespace
}  // namespace velto::base
