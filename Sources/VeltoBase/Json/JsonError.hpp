#pragma once

// The failure of reading or writing JSON.
//
// Readers of outside JSON report what went wrong and where: the kind, the byte offset
// into the input when it is known, and for JSON lines the 1-based line number.

#include <cstddef>
#include <optional>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::base {

class JsonError : public Error {
public:
    enum class Kind {
        syntax,         // not well-formed JSON (structure, literals, missing values)
        invalidUtf8,    // the bytes are not valid UTF-8 (overlong, surrogate, truncated, ...)
        invalidString,  // a bad escape, an escaped lone surrogate or an unescaped control character
        invalidNumber,  // text that is not a JSON number
        depthLimit,     // arrays and objects nested deeper than the reader allows
        sizeLimit,      // a document or line larger than the reader allows
        duplicateKey,   // an object names a key twice and the reader rejects that
        trailingContent,  // something follows the one value of a document or line
        empty,            // no value at all
        typeMismatch,     // a value of one kind was used as another
        invalidValue,  // a value that JSON cannot hold (a non-finite number, a date out of range)
    };

    JsonError(Kind kind, std::string detail, std::optional<std::size_t> offset = std::nullopt,
              std::size_t line = 0);

    Kind kind() const { return kind_; }
    std::string_view caseName() const noexcept override;
    // The byte offset into the input (for JSON lines: into the whole text), when known.
    std::optional<std::size_t> offset() const { return offset_; }
    // The 1-based line of a JSON-lines input; 0 for a single document.
    std::size_t line() const { return line_; }
    const std::string& detail() const { return detail_; }

    // The same failure located on a line of a larger text.
    JsonError onLine(std::size_t line, std::size_t lineStart) const;

private:
    Kind kind_;
    std::string detail_;
    std::optional<std::size_t> offset_;
    std::size_t line_;
};

const char* toString(JsonError::Kind kind);

}  // namespace velto::base
