#pragma once

// Unicode text helpers over UTF-8 `std::string_view`s.
//
// Invalid UTF-8: callers that need well-formed text validate with `isValidUtf8` first. Every
// other function here accepts any bytes without crashing, and treats a string that is not
// valid UTF-8 as opaque bytes: the transforming functions return it unchanged, the
// comparisons and the hash work on its raw bytes, and `isNFC` answers false. That way two
// distinct ill-formed names are never merged (replacing bad bytes with U+FFFD would make
// them equal), and the equality and hash stay consistent with each other.
//
// Pure ASCII strings take fast paths that never enter ICU. All functions are thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::base {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) noexcept;
bool isAscii(std::string_view text) noexcept;

std::string normalizeNFC(std::string_view text);
std::string normalizeNFD(std::string_view text);
// Exact answer (the quick check's "maybe" is resolved). False for invalid UTF-8.
bool isNFC(std::string_view text);

// Canonical equivalence: equal NFC forms. `canonicalHash` hashes the NFC form, so
// canonicallyEqual(a, b) implies canonicalHash(a) == canonicalHash(b).
bool canonicallyEqual(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view text);
// Orders by the Unicode scalar values of the NFC forms (byte order of the NFC UTF-8);
// returns -1, 0 or 1. Not locale-aware, not numeric.
int compareCanonically(std::string_view a, std::string_view b);

// Transparent functors for unordered containers keyed by names under canonical equivalence.
struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
};
struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

// Full Unicode case folding (default mappings, "ß" -> "ss"), result in NFC.
std::string caseFold(std::string_view text);
// caseFold(a) == caseFold(b) under canonical equivalence.
bool equalIgnoringCaseAndNormalization(std::string_view a, std::string_view b);

// Width folding: every character whose compatibility decomposition is <wide> or <narrow>
// becomes that decomposition, and nothing else changes. So U+FF01..U+FF5E (full-width
// ASCII letters, digits and punctuation: "ＡＢＣ１２３" -> "ABC123", "，" -> ",", "：" -> ":")
// become U+0021..U+007E, U+3000 (ideographic space) becomes U+0020, U+FF5F..U+FF60 and
// U+FFE0..U+FFE6 (full-width brackets, cent, pound, not, macron, broken bar, yen, won) their
// ordinary forms, and the half-width katakana, Hangul and symbols of U+FF61..U+FFEE their
// full-width forms; a half-width voicing mark composes with the kana before it ("ｶﾞ" -> "ガ")
// or else becomes the spacing mark "゛" or "゜". CJK punctuation without a narrow form
// ("、", "。", "「") is kept.
std::string foldWidth(std::string_view text);

// Latin transcription without tone marks (ICU "Any-Latin; Latin-ASCII"): Han characters
// become pinyin syllables separated by spaces ("历史记录" -> "li shi ji lu", "女儿" ->
// "nu er"), other scripts their ASCII romanisation ("Привет" -> "Privet"), ASCII stays.
// Each character takes its most common reading, without regard to context ("银行" ->
// "yin xing"). Costs a few microseconds per non-ASCII character; recent results are
// remembered per thread.
std::string hanToLatin(std::string_view text);

// Number of extended grapheme clusters (user-perceived characters). For invalid UTF-8 each
// ill-formed sequence counts as one U+FFFD.
std::size_t graphemeCount(std::string_view text);

// The bytes of the first `count` grapheme clusters of `text` (all of it when it has fewer).
std::string_view firstGraphemes(std::string_view text, std::size_t count);

// Whether a grapheme cluster begins at byte `offset` (true at both ends of the text).
bool isGraphemeBoundary(std::string_view text, std::size_t offset);

}  // namespace velto::base
