#pragma once

// The "localized standard" order of file names, as a file browser shows them.
//
// Locale: "zh" with numeric ordering on, independent of the process locale. The interface
// language is Chinese, so Han names sort by pinyin and, as the Chinese order of the Unicode
// locale data has it, before Latin names.
//
// Names are compared by their letters first, ignoring case, width and accents ("ab" < "Ac",
// "ａｂ" next to "ab"), with runs of decimal digits compared by numeric value ("file2" <
// "file10"). Names equal at that level are tie-broken deterministically: by accents, then by
// case and width (lower case first), then by code points, then by raw bytes. So the result is
// 0 only for byte-identical names, and every sort comes out the same.
//
// Invalid UTF-8 bytes collate as U+FFFD before the final raw-byte tie-break. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace velto::base {

// -1, 0 or 1.
int compareLocalizedStandard(std::string_view a, std::string_view b);

// A byte string whose plain lexicographic order (std::string operator<, memcmp) is exactly
// the order of `compareLocalizedStandard`. Compute once per name to sort large lists.
std::string localizedStandardSortKey(std::string_view name);

// Sorts names in place in the localized standard order, computing each key once.
void sortLocalizedStandard(std::vector<std::string>& names);

}  // namespace velto::base
