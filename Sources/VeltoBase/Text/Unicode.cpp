#include "VeltoBase/Text/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "VeltoBase/Text/UnicodeSupport.hpp"

namespace velto::base {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        detail::checkIcu(status, "Normalizer2::getNFCInstance");
        return n;
    }();
    return *instance;
}

const icu::Normalizer2& nfd() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
        detail::checkIcu(status, "Normalizer2::getNFDInstance");
        return n;
    }();
    return *instance;
}

std::string normalizeWith(const icu::Normalizer2& normalizer, std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, detail::piece(text), sink, nullptr, status);
    detail::checkIcu(status, "Normalizer2::normalizeUTF8");
    return out;
}

// Full case folding of valid, NFD text.
std::string foldValid(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, detail::piece(text), sink, nullptr, status);
    detail::checkIcu(status, "CaseMap::utf8Fold");
    return out;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Width folding: every character with a <wide> or <narrow> compatibility decomposition maps
// to that single code point. They all live in U+3000 and U+FF00..U+FFEF.
struct WidthTable {
    std::array<char32_t, 0xF0> halfAndFull{};  // U+FF00 + index -> replacement, 0 = keep
};

const WidthTable& widthTable() {
    static const WidthTable table = [] {
        WidthTable t;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
        detail::checkIcu(status, "Normalizer2::getNFKDInstance");
        for (UChar32 c = 0xFF00; c <= 0xFFEF; ++c) {
            const int type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
            if (type != U_DT_WIDE && type != U_DT_NARROW) continue;
            icu::UnicodeString mapped;
            if (!nfkd->getRawDecomposition(c, mapped) || mapped.countChar32() != 1) continue;
            t.halfAndFull[static_cast<std::size_t>(c - 0xFF00)] =
                static_cast<char32_t>(mapped.char32At(0));
        }
        return t;
    }();
    return table;
}

void appendUtf8(std::string& out, char32_t c) {
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

// Decodes the last code point of valid UTF-8 `out` (which must not be empty).
char32_t lastCodePoint(const std::string& out, std::size_t& start) {
    std::int32_t i = static_cast<std::int32_t>(out.size());
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(out.data()), 0, i, c);
    start = static_cast<std::size_t>(i);
    return static_cast<char32_t>(c);
}

// ICU's transliterators and break iterators are not thread-safe: each thread clones its own
// from one prototype, built once.
std::unique_ptr<icu::Transliterator> makeHanLatinPrototype() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
        icu::UnicodeString("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
    detail::checkIcu(status, "Transliterator::createInstance(Any-Latin; Latin-ASCII)");
    return t;
}

// Cloning is done under a lock too: ICU does not promise that two clones of one object can
// be made at the same time.
std::mutex prototypeMutex;

template <typename T>
std::unique_ptr<T> cloneUnderLock(const T& prototype) {
    std::lock_guard lock(prototypeMutex);
    return std::unique_ptr<T>(prototype.clone());
}

icu::Transliterator& hanLatinForThisThread() {
    static const std::unique_ptr<icu::Transliterator> prototype = makeHanLatinPrototype();
    thread_local std::unique_ptr<icu::Transliterator> mine = cloneUnderLock(*prototype);
    if (!mine) throw std::bad_alloc();
    return *mine;
}

icu::BreakIterator& graphemesForThisThread() {
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        detail::checkIcu(status, "BreakIterator::createCharacterInstance");
        return b;
    }();
    thread_local std::unique_ptr<icu::BreakIterator> mine = cloneUnderLock(*prototype);
    if (!mine) throw std::bad_alloc();
    return *mine;
}

}  // namespace

namespace detail {

void checkIcu(UErrorCode status, const char* operation) {
    if (U_SUCCESS(status)) return;
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw std::runtime_error(fmt::format("{} failed: {}", operation, u_errorName(status)));
}

icu::StringPiece piece(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("text longer than 2 GiB");
    }
    return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace detail

bool isAscii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & kHighBits) return false;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
        ++p;
        --n;
    }
    return true;
}

bool isValidUtf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & kHighBits) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // no overlongs
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // no overlongs
            if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;  // continuation byte, C0/C1 overlong lead, or F5..FF
        }
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string normalizeNFC(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
    return normalizeWith(nfc(), text);
}

std::string normalizeNFD(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
    return normalizeWith(nfd(), text);
}

bool isNFC(std::string_view text) {
    if (isAscii(text)) return true;
    if (!isValidUtf8(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool result = nfc().isNormalizedUTF8(detail::piece(text), status);
    detail::checkIcu(status, "Normalizer2::isNormalizedUTF8");
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII is its own NFC. (Non-ASCII text can still normalise to ASCII: KELVIN SIGN is "K".)
    if (isAscii(a) && isAscii(b)) return false;
    return normalizeNFC(a) == normalizeNFC(b);
}

std::size_t canonicalHash(std::string_view text) {
    if (isAscii(text) || isNFC(text) || !isValidUtf8(text)) {
        return std::hash<std::string_view>{}(text);
    }
    return std::hash<std::string>{}(normalizeWith(nfc(), text));
}

int compareCanonically(std::string_view a, std::string_view b) {
    int result;
    if ((isAscii(a) && isAscii(b)) || (isNFC(a) && isNFC(b))) {
        result = a.compare(b);
    } else {
        result = normalizeNFC(a).compare(normalizeNFC(b));
    }
    return (result > 0) - (result < 0);
}

std::string caseFold(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            c = asciiLower(c);
        return out;
    }
    if (!isValidUtf8(text)) return std::string(text);
    // Folding NFD text and recomposing gives the canonical caseless form: folding NFC text
    // directly can leave results that are not canonically closed ("ǰ" with a dot below).
    return normalizeWith(nfc(), foldValid(normalizeWith(nfd(), text)));
}

bool equalIgnoringCaseAndNormalization(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (asciiLower(a[i]) != asciiLower(b[i])) return false;
        }
        return true;
    }
    return caseFold(a) == caseFold(b);
}

std::string foldWidth(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
    const WidthTable& table = widthTable();
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(detail::piece(text).length());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT_UNSAFE(s, i, c);
        char32_t mapped = 0;
        if (c == 0x3000) {
            mapped = U' ';
        } else if (c >= 0xFF00 && c <= 0xFFEF) {
            mapped = table.halfAndFull[static_cast<std::size_t>(c - 0xFF00)];
        }
        if (mapped == 0) {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
            continue;
        }
        if (mapped == 0x3099 || mapped == 0x309A) {
            // The half-width voicing marks are spacing characters; as combining marks they
            // compose with the kana before them ("ｶﾞ" -> "ガ"), otherwise they become the
            // full-width spacing marks so nothing invisible attaches to a neighbour.
            if (!out.empty()) {
                std::size_t previousStart = 0;
                const char32_t previous = lastCodePoint(out, previousStart);
                const UChar32 composed =
                    nfc().composePair(static_cast<UChar32>(previous), static_cast<UChar32>(mapped));
                if (composed >= 0) {
                    out.resize(previousStart);
                    appendUtf8(out, static_cast<char32_t>(composed));
                    continue;
                }
            }
            mapped = mapped == 0x3099 ? 0x309B : 0x309C;
        }
        appendUtf8(out, mapped);
    }
    return out;
}

std::string hanToLatin(std::string_view text) {
    if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
    // The transliterator costs microseconds per Han character, and the same names are
    // transliterated again and again (listings re-sorted, searches re-run): remember recent
    // results per thread.
    constexpr std::size_t kCacheLimit = 4096;
    constexpr std::size_t kCachedTextLimit = 1024;
    thread_local std::unordered_map<std::string, std::string> recent;
    const std::string key(text);
    if (auto found = recent.find(key); found != recent.end()) return found->second;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(detail::piece(text));
    hanLatinForThisThread().transliterate(u);
    std::string out;
    u.toUTF8String(out);
    if (key.size() <= kCachedTextLimit) {
        if (recent.size() >= kCacheLimit) recent.clear();
        recent.emplace(key, out);
    }
    return out;
}

namespace {

// Runs `body` with the thread's grapheme iterator set on `text`, and detaches it after.
template <class Body>
auto withGraphemes(std::string_view text, Body body) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece bytes = detail::piece(text);
    UText* ut = utext_openUTF8(nullptr, bytes.data(), bytes.length(), &status);
    detail::checkIcu(status, "utext_openUTF8");
    std::unique_ptr<UText, decltype(&utext_close)> guard(ut, &utext_close);
    icu::BreakIterator& iterator = graphemesForThisThread();
    iterator.setText(ut, status);
    detail::checkIcu(status, "BreakIterator::setText");
    // Drop the iterator's reference to our text before the UText goes away.
    struct Detach {
        icu::BreakIterator& iterator;
        ~Detach() {
            static const icu::UnicodeString empty;
            iterator.setText(empty);
        }
    } detach{iterator};
    return body(iterator);
}

}  // namespace

std::string_view firstGraphemes(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;
    return withGraphemes(text, [&](icu::BreakIterator& iterator) {
        std::int32_t boundary = iterator.first();
        for (std::size_t i = 0; i < count && boundary != icu::BreakIterator::DONE; ++i)
            boundary = iterator.next();
        return boundary == icu::BreakIterator::DONE
                   ? text
                   : text.substr(0, static_cast<std::size_t>(boundary));
    });
}

bool isGraphemeBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    const auto before = static_cast<unsigned char>(text[offset - 1]);
    const auto after = static_cast<unsigned char>(text[offset]);
    // Between two ASCII characters only a CR LF pair is one cluster.
    if (before < 0x80 && after < 0x80) return !(before == '\r' && after == '\n');
    return withGraphemes(text, [&](icu::BreakIterator& iterator) {
        return static_cast<bool>(iterator.isBoundary(static_cast<std::int32_t>(offset)));
    });
}

std::size_t graphemeCount(std::string_view text) {
    if (isAscii(text)) {
        // Among ASCII characters only CR LF forms a cluster of more than one character.
        std::size_t count = text.size();
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        }
        return count;
    }
    return withGraphemes(text, [](icu::BreakIterator& iterator) {
        std::size_t count = 0;
        iterator.first();
        while (iterator.next() != icu::BreakIterator::DONE)
            ++count;
        return count;
    });
}

}  // namespace velto::base
