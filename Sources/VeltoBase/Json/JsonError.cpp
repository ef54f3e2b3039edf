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
