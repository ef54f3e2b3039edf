#include "VeltoCore/Editor/EditorError.hpp"

#include <fmt/format.h>

#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

const char* EditorError::kindName(Kind kind) {
    switch (kind) {
        case Kind::notFound:
            return "notFound";
        case Kind::nameConflict:
            return "nameConflict";
        case Kind::invalidName:
            return "invalidName";
        case Kind::crossFormat:
            return "crossFormat";
        case Kind::io:
            return "io";
        case Kind::rollback:
            return "rollback";
    }
    return "unknown";
}

EditorError::EditorError(Kind kind, BubbleID id, std::filesystem::path url, std::string text,
                         std::exception_ptr underlying)
    : base::Error(""),
      kind_(kind),
      id_(std::move(id)),
      url_(std::move(url)),
      text_(std::move(text)),
      underlying_(std::move(underlying)) {
    std::string description = fmt::format("EditorError.{}", kindName(kind_));
    if (!url_.empty()) description += fmt::format("({})", url_.native());
    if (!text_.empty()) description += fmt::format("({})", text_);
    if (underlying_) {
        try {
            std::rethrow_exception(underlying_);
        } catch (const std::exception& error) {
            description += fmt::format(": {}", error.what());
        } catch (...) {
        }
    }
    setDescription(std::move(description));
}

EditorError EditorError::notFound(BubbleID id) {
    return EditorError(Kind::notFound, std::move(id), {}, {}, nullptr);
}
EditorError EditorError::nameConflict(std::filesystem::path url) {
    return EditorError(Kind::nameConflict, {}, std::move(url), {}, nullptr);
}
EditorError EditorError::invalidName(std::string text) {
    return EditorError(Kind::invalidName, {}, {}, std::move(text), nullptr);
}
EditorError EditorError::crossFormat(std::string text) {
    return EditorError(Kind::crossFormat, {}, {}, std::move(text), nullptr);
}
EditorError EditorError::io(std::filesystem::path url, std::exception_ptr underlying) {
    return EditorError(Kind::io, {}, std::move(url), {}, std::move(underlying));
}
EditorError EditorError::rollback() {
    return EditorError(Kind::rollback, {}, {}, {}, nullptr);
}

std::string EditorError::userMessage() const {
    switch (kind_) {
        case Kind::crossFormat:
            return FileErrorMessage::reason(text_);
        case Kind::io:
            if (underlying_) {
                try {
                    std::rethrow_exception(underlying_);
                } catch (const JournalError& journal) {
                    return journal.userMessage();
                } catch (...) {
                }
            }
            return FileErrorMessage::describe(underlying_);
        default:
            return {};
    }
}

}  // namespace velto::core
