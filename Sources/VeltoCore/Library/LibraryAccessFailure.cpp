#include "VeltoCore/Library/LibraryAccessFailure.hpp"

#include <fmt/format.h>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

bool equalTexts(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || base::canonicallyEqual(*a, *b);
}

const char* causeName(LibraryAccessFailure::Cause::Kind kind) {
    switch (kind) {
        case LibraryAccessFailure::Cause::Kind::privacy:
            return "privacy";
        case LibraryAccessFailure::Cause::Kind::permissions:
            return "permissions";
        case LibraryAccessFailure::Cause::Kind::undetermined:
            return "undetermined";
    }
    return "unknown";
}

}  // namespace

bool operator==(const LibraryAccessFailure::Cause& a, const LibraryAccessFailure::Cause& b) {
    return a.kind_ == b.kind_ && equalTexts(a.location_, b.location_);
}

LibraryAccessFailure::LibraryAccessFailure(std::string root, Cause cause,
                                           std::optional<std::string> detail)
    : base::Error(fmt::format("LibraryAccessFailure({}, {})", root, causeName(cause.kind()))),
      root_(std::move(root)),
      cause_(std::move(cause)),
      detail_(std::move(detail)) {}

std::string LibraryAccessFailure::reason() const {
    std::string text;
    switch (cause_.kind()) {
        case Cause::Kind::privacy:
            text = "Velto 没有访问" + cause_.location().value_or("库文件夹") + "的权限";
            break;
        case Cause::Kind::permissions:
            text = "没有读取这个文件夹的权限：" + root_;
            break;
        case Cause::Kind::undetermined:
            text = "没有读取库文件夹的权限，原因未能确定：" + root_;
            break;
    }
    if (detail_) text += "（" + *detail_ + "）";
    return text;
}

std::string LibraryAccessFailure::recovery() const {
    switch (cause_.kind()) {
        case Cause::Kind::privacy:
            return "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问" +
                   cause_.location().value_or("库所在的位置") + "，然后退出并重新打开";
        case Cause::Kind::permissions:
            return "请在访达里检查这个文件夹的权限（显示简介 › 共享与权限），然后退出并重新打开 "
                   "Velto";
        case Cause::Kind::undetermined:
            return "请检查这个文件夹的权限，以及隐私与安全性里 Velto "
                   "的访问权限，然后退出并重新打开 Velto";
    }
    return {};
}

std::string LibraryAccessFailure::userMessage() const {
    return "无法访问库：" + reason();
}

bool operator==(const LibraryAccessFailure& a, const LibraryAccessFailure& b) {
    return a.root_ == b.root_ && a.cause_ == b.cause_ && equalTexts(a.detail_, b.detail_);
}

}  // namespace velto::core
