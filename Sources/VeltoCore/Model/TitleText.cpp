#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <string>
#include <string_view>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core::TitleText {

namespace {

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void append(std::string& out, std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
}

// Splits at every character (extended grapheme cluster) whose first scalar is white space.
template <class Next>
std::string joinPieces(std::string_view text, Next&& nextBoundary) {
    std::string out;
    std::size_t pieceStart = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = nextBoundary(start);
        UChar32 first = 0;
        std::int32_t offset = static_cast<std::int32_t>(start);
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset,
                static_cast<std::int32_t>(text.size()), first);
        if (first >= 0 && u_hasBinaryProperty(first, UCHAR_WHITE_SPACE)) {
            if (start > pieceStart) append(out, text.substr(pieceStart, start - pieceStart));
            pieceStart = end;
        }
        start = end;
    }
    if (text.size() > pieceStart) append(out, text.substr(pieceStart));
    return out;
}

}  // namespace

std::string normalized(std::string_view text) {
    if (base::isAscii(text)) {
        // In ASCII every character is one scalar, except "\r\n", which is white space too.
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isAsciiSpace(text[i]))
                ++i;
            std::size_t begin = i;
            while (i < text.size() && !isAsciiSpace(text[i]))
                ++i;
            if (i > begin) append(out, text.substr(begin, i - begin));
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
        utext_close(utext);
        // Without a break iterator, fall back to scalars.
        return joinPieces(text, [&](std::size_t at) {
            std::int32_t offset = static_cast<std::int32_t>(at);
            U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), offset,
                     static_cast<std::int32_t>(text.size()));
            return static_cast<std::size_t>(offset);
        });
    }
    characters->setText(utext, status);
    std::string result = joinPieces(text, [&](std::size_t at) {
        std::int32_t next = characters->following(static_cast<std::int32_t>(at));
        return next == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(next);
    });
    utext_close(utext);
    return result;
}

}  // namespace velto::core::TitleText
