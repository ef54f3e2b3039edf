#include "VeltoCore/Library/OBJFolderName.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core::OBJFolderName {

namespace {

char32_t firstScalar(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, at, static_cast<std::int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

bool beginsWithCharacter(std::string_view name, std::string_view character) {
    return name.starts_with(character) && base::firstGraphemes(name, 1).size() == character.size();
}

std::string displayName(std::string_view folderName) {
    if (!beginsWithCharacter(folderName, mark)) return std::string(folderName);
    std::string_view rest = folderName.substr(mark.size());
    while (!rest.empty() && u_getIntPropertyValue(static_cast<UChar32>(firstScalar(rest)),
                                                  UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
        rest.remove_prefix(base::firstGraphemes(rest, 1).size());
    }
    if (!rest.empty() && u_isUWhiteSpace(static_cast<UChar32>(firstScalar(rest)))) {
        rest.remove_prefix(base::firstGraphemes(rest, 1).size());
    }
    return std::string(rest);
}

}  // namespace velto::core::OBJFolderName
