#pragma once

// The names of OBJ folders: a folder whose name begins with the character "🔴" (a whole
// grapheme cluster: "🔴" with a variation selector or a modifier after it is another
// character) and which holds "_说明.md".

#include <string>
#include <string_view>

namespace velto::core::OBJFolderName {

inline constexpr std::string_view mark = "🔴";

// Whether the name's first character (a whole grapheme cluster) is `character`.
bool beginsWithCharacter(std::string_view name, std::string_view character);

// An OBJ folder's display name: the name without its "🔴", then without the run of
// characters whose first scalar has a numeric type (digits of any script, fractions, CJK
// numerals), then without one white-space character. A name that does not begin with the
// mark is answered as it is.
std::string displayName(std::string_view folderName);

}  // namespace velto::core::OBJFolderName
