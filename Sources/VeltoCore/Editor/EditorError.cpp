#include "VeltoCore/Editor/EditorError.hpp"

#include <fmt/format.h>

#include "VeltoCore/Errors/QuotableError.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"

namespace velto::core {

namespace {

// The last component of a location, as a URL names it ("/a/b/" gives "b").
std::string lastComponent(const std::filesystem::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.rfind('/');
    if (slash == std::string::npos || text == "/") return text;
    return text.substr(slash + 1);
}

void appendCause(std::string& description, const std::exception_ptr& cause) {
    if (!cause) return;
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception& error) {
        description += fmt::format(": {}", error.what());
    } catch (...) {
    }
}

std::string describeUnderlying(const std::exception_ptr& underlying) {
    if (underlying) {
        try {
            std::rethrow_exception(underlying);
        } catch (const LibrarySessionError& session) {
            if (session.kind() == LibrarySessionError::Kind::libraryChanged) {
                return "库刚变过，请重试";
            }
        } catch (const QuotableError& quotable) {
            return quotable.userMessage();
        } catch (...) {
        }
    }
    return FileErrorMessage::describe(underlying);
}

}  // namespace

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
    : FileErrorMessage::SelfDescribingError(""),
      kind_(kind),
      id_(std::move(id)),
      url_(std::move(url)),
      text_(std::move(text)),
      underlying_(std::move(underlying)) {
    std::string description = fmt::format("EditorError.{}", kindName(kind_));
    if (!url_.empty()) description += fmt::format("({})", url_.native());
    if (!text_.empty()) description += fmt::format("({})", text_);
    appendCause(description, underlying_);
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
EditorError EditorError::rollback(std::exception_ptr operation, std::exception_ptr recovery) {
    EditorError error(Kind::rollback, {}, {}, {}, std::move(operation));
    error.recovery_ = std::move(recovery);
    std::string description = error.what();
    appendCause(description, error.recovery_);
    error.setDescription(std::move(description));
    return error;
}

std::string EditorError::userMessage() const {
    switch (kind_) {
        case Kind::notFound:
            return "找不到这个 Bubble，可能已被移走";
        case Kind::nameConflict:
            return "那里已有同名的「" + lastComponent(url_) + "」";
        case Kind::invalidName:
            return "名称不能为空，也不能以点开头或包含路径分隔符";
        case Kind::crossFormat:
            return FileErrorMessage::reason(text_);
        case Kind::io:
            return describeUnderlying(underlying_);
        case Kind::rollback:
            return "操作失败，部分内容未能恢复，请检查两侧目录和废纸篓";
    }
    return {};
}

}  // namespace velto::core
