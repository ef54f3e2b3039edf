#include "VeltoCore/Library/LibraryError.hpp"

#include <fmt/format.h>

#include "VeltoCore/Errors/ErrorDescription.hpp"

namespace velto::core {

const char* toString(LibraryError::Kind kind) {
    switch (kind) {
        case LibraryError::Kind::unsupportedRoot:
            return "unsupportedRoot";
        case LibraryError::Kind::rootNotFound:
            return "rootNotFound";
        case LibraryError::Kind::unreadable:
            return "unreadable";
        case LibraryError::Kind::badMeta:
            return "badMeta";
        case LibraryError::Kind::unwritable:
            return "unwritable";
        case LibraryError::Kind::watchingFailed:
            return "watchingFailed";
    }
    return "unknown";
}

LibraryError::LibraryError(Kind kind, std::filesystem::path url, std::exception_ptr underlying)
    : base::Error(""), kind_(kind), url_(std::move(url)), underlying_(std::move(underlying)) {
    if (underlying_) underlyingDescription_ = ErrorDescription::describe(underlying_);
    std::string text = fmt::format("LibraryError.{}({})", toString(kind_), url_.native());
    if (underlying_) {
        try {
            std::rethrow_exception(underlying_);
        } catch (const std::exception& error) {
            text += fmt::format(": {}", error.what());
        } catch (...) {
        }
    }
    setDescription(std::move(text));
}

LibraryError LibraryError::unsupportedRoot(std::filesystem::path url) {
    return LibraryError(Kind::unsupportedRoot, std::move(url), nullptr);
}
LibraryError LibraryError::rootNotFound(std::filesystem::path url) {
    return LibraryError(Kind::rootNotFound, std::move(url), nullptr);
}
LibraryError LibraryError::unreadable(std::filesystem::path url, std::exception_ptr underlying) {
    return LibraryError(Kind::unreadable, std::move(url), std::move(underlying));
}
LibraryError LibraryError::badMeta(std::filesystem::path url, std::exception_ptr underlying) {
    return LibraryError(Kind::badMeta, std::move(url), std::move(underlying));
}
LibraryError LibraryError::unwritable(std::filesystem::path url, std::exception_ptr underlying) {
    return LibraryError(Kind::unwritable, std::move(url), std::move(underlying));
}
LibraryError LibraryError::watchingFailed(std::filesystem::path url) {
    return LibraryError(Kind::watchingFailed, std::move(url), nullptr);
}

std::string LibraryError::userMessage() const {
    const std::string& path = url_.native();
    switch (kind_) {
        case Kind::unsupportedRoot:
            return "不能把磁盘根目录用作库，请选择一个文件夹";
        case Kind::rootNotFound:
            return "库根不存在或不是文件夹：" + path;
        case Kind::unreadable:
            return "无法读取 " + path + "：" + underlyingDescription_;
        case Kind::badMeta:
            return "设置无效 " + path + "：" + underlyingDescription_;
        case Kind::unwritable:
            return "无法写入 " + path + "：" + underlyingDescription_;
        case Kind::watchingFailed:
            return "无法监听文件夹：" + path;
    }
    return {};
}

}  // namespace velto::core
