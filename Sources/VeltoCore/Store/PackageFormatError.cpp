#include "VeltoCore/Store/PackageFormatError.hpp"

#include <fmt/format.h>

namespace velto::core {

namespace {

// A location as the user reads it: its path without a trailing "/" ("/" stays "/").
std::string shownPath(const std::filesystem::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

PackageFormatError::PackageFormatError(Kind kind, std::filesystem::path url, std::string field,
                                       std::int64_t actual, std::int64_t supported)
    : base::Error(
          kind == Kind::requiresNewerApp
              ? fmt::format("PackageFormatError.requiresNewerApp({}, {} = {}, supported {})",
                            url.native(), field, actual, supported)
              : fmt::format("PackageFormatError.damagedFile({})", url.native())),
      kind_(kind),
      url_(std::move(url)),
      field_(std::move(field)),
      actual_(actual),
      supported_(supported) {}

PackageFormatError PackageFormatError::requiresNewerApp(std::filesystem::path package,
                                                        std::string field, std::int64_t actual,
                                                        std::int64_t supported) {
    return PackageFormatError(Kind::requiresNewerApp, std::move(package), std::move(field), actual,
                              supported);
}

PackageFormatError PackageFormatError::damagedFile(std::filesystem::path url) {
    return PackageFormatError(Kind::damagedFile, std::move(url), {}, 0, 0);
}

std::string PackageFormatError::userMessage() const {
    switch (kind_) {
        case Kind::requiresNewerApp:
            return fmt::format(
                "需要更新 Velto 才能打开这些资料。\n位置：{}\n{}：{}，当前支持：{}。",
                shownPath(url_), field_, actual_, supported_);
        case Kind::damagedFile:
            return "资料格式标记损坏，已停止并保留原件：" + shownPath(url_);
    }
    return {};
}

}  // namespace velto::core
