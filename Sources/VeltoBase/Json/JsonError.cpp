#include "VeltoBase/Json/JsonError.hpp"

#include <fmt/format.h>

namespace velto::base {

namespace {

std::string describe(JsonError::Kind kind, const std::string& detail,
                     std::optional<std::size_t> offset, std::size_t line) {
    std::string text = fmt::format("JSON {}", toString(kind));
    if (line != 0) text += fmt::format(" on line {}", line);
    if (offset) text += fmt::format(" at byte {}", *offset);
    if (!detail.empty()) text += fmt::format(": {}", detail);
    return text;
}

}  // namespace

JsonError::JsonError(Kind kind, std::string detail, std::optional<std::size_t> offset,
                     std::size_t line)
    : Error(describe(kind, detail, offset, line)),
      kind_(kind),
      detail_(std::move(detail)),
      offset_(offset),
      line_(line) {}

std::string_view JsonError::caseName() const noexcept {
    switch (kind_) {
        case Kind::syntax:
            return "syntax";
        case Kind::invalidUtf8:
            return "invalidUtf8";
        case Kind::invalidString:
            return "invalidString";
        case Kind::invalidNumber:
            return "invalidNumber";
        case Kind::depthLimit:
            return "depthLimit";
        case Kind::sizeLimit:
            return "sizeLimit";
        case Kind::duplicateKey:
            return "duplicateKey";
        case Kind::trailingContent:
            return "trailingContent";
        case Kind::empty:
            return "empty";
        case Kind::typeMismatch:
            return "typeMismatch";
        case Kind::invalidValue:
            return "invalidValue";
    }
    return {};
}

JsonError JsonError::onLine(std::size_t line, std::size_t lineStart) const {
    std::optional<std::size_t> offset;
    if (offset_) offset = *offset_ + lineStart;
    return JsonError(kind_, detail_, offset, line);
}

const char* toString(JsonError::Kind kind) {
    switch (kind) {
        case JsonError::Kind::syntax:
            return "syntax error";
        case JsonError::Kind::invalidUtf8:
            return "invalid UTF-8";
        case JsonError::Kind::invalidString:
            return "invalid string";
        case JsonError::Kind::invalidNumber:
            return "invalid number";
        case JsonError::Kind::depthLimit:
            return "nesting too deep";
        case JsonError::Kind::sizeLimit:
            return "input too large";
        case JsonError::Kind::duplicateKey:
            return "duplicate key";
        case JsonError::Kind::trailingContent:
            return "trailing content";
        case JsonError::Kind::empty:
            return "no value";
        case JsonError::Kind::typeMismatch:
            return "type mismatch";
        case JsonError::Kind::invalidValue:
            return "invalid value";
    }
    return "error";
}

}  // namespace velto::base
