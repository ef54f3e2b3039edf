#pragma once

// Internal glue between the text helpers and ICU. Not part of the public API.

#include <string_view>

#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

namespace velto::base::detail {

// Throws std::bad_alloc or std::runtime_error when `status` is a failure.
void checkIcu(UErrorCode status, const char* operation);

// ICU lengths are 32-bit: longer texts throw std::length_error.
icu::StringPiece piece(std::string_view text);

}  // namespace velto::base::detail
