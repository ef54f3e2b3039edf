#include "VeltoCore/Journal/JournalError.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace velto::core {

namespace {

// The last component of a location, as a URL names it ("/a/b/" gives "b", "/" gives "/").
std::string lastComponent(const std::filesystem::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    auto slash = text.rfind('/');
    if (slash == std::string::npos || text == "/") return text;
    return text.substr(slash + 1);
}

}  // namespace

JournalError::JournalError(Kind kind, std::filesystem::path url, base::Uuid id,
                           std::int32_t errorNumber, std::string detail)
    : QuotableError(""), kind_(kind), url_(std::move(url)), id_(id), errorNumber_(errorNumber) {
    std::string description = kindName(kind);
    if (!url_.empty()) description += fmt::format(" at {}", url_.native());
    if (kind == Kind::attention) description += fmt::format(" for {}", id_.uuidString());
    if (kind == Kind::io) description += fmt::format(" (errno {})", errorNumber_);
    if (!detail.empty()) description += ": " + detail;
    setDescription(std::move(description));
}

JournalError JournalError::conflict(std::filesystem::path url) {
    return JournalError(Kind::conflict, std::move(url), {}, 0, {});
}
JournalError JournalError::unsafePath(std::filesystem::path url) {
    return JournalError(Kind::unsafePath, std::move(url), {}, 0, {});
}
JournalError JournalError::treeChanged(std::filesystem::path url) {
    return JournalError(Kind::treeChanged, std::move(url), {}, 0, {});
}
JournalError JournalError::attention(base::Uuid id) {
    return JournalError(Kind::attention, {}, id, 0, {});
}
JournalError JournalError::io(std::filesystem::path url, std::int32_t errorNumber) {
    return JournalError(Kind::io, std::move(url), {}, errorNumber, {});
}
JournalError JournalError::busy() {
    return JournalError(Kind::busy, {}, {}, 0, {});
}
JournalError JournalError::invalidRecord(std::string detail) {
    return JournalError(Kind::invalidRecord, {}, {}, 0, std::move(detail));
}
JournalError JournalError::crossVolume() {
    return JournalError(Kind::crossVolume, {}, {}, 0, {});
}

std::string JournalError::userMessage() const {
    switch (kind_) {
        case Kind::conflict:
            return "「" + lastComponent(url_) + "」刚被移动或改名，这次操作已停止，请检查当前位置";
        case Kind::unsafePath:
            return "变动路径越界或包含符号链接，已停止";
        case Kind::treeChanged:
            return "「" + lastComponent(url_) +
                   "」的内容与复制清单不符，已停止清理源目录，请检查两端文件";
        case Kind::attention:
            return "上次变动还没处理完，请稍后再试";
        case Kind::io:
            if (errorNumber_ == EPERM || errorNumber_ == EACCES) {
                return "没有权限完成这次变动，请检查相关文件的访问权限";
            }
            if (errorNumber_ == ENOSPC) return "磁盘空间不足，无法保存变动进度，请释放空间后重试";
            return "无法保存变动进度，请检查磁盘权限和空间";
        case Kind::busy:
            return "另一个 Velto 正在整理这个库";
        case Kind::invalidRecord:
            return "变动进度表无法读取，请保留记录并检查";
        case Kind::crossVolume:
            return "暂不支持库内跨卷移动";
    }
    return {};
}

const char* JournalError::kindName(Kind kind) {
    switch (kind) {
        case Kind::conflict:
            return "conflict";
        case Kind::unsafePath:
            return "unsafePath";
        case Kind::treeChanged:
            return "treeChanged";
        case Kind::attention:
            return "attention";
        case Kind::io:
            return "io";
        case Kind::busy:
            return "busy";
        case Kind::invalidRecord:
            return "invalidRecord";
        case Kind::crossVolume:
            return "crossVolume";
    }
    return "?";
}

}  // namespace velto::core
