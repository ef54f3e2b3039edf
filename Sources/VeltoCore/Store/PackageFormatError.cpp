#include "VeltoCore/Store/PackageFormatError.hpp"

#include <fmt/format.h>

namespace velto::core {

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
    if (kind_ != Kind::requiresNewerApp) return {};
    return fmt::format("需要更新 Velto 才能打开这些资料。\n位置：{}\n{}：{}，当前支持：{}。",
                       url_.native(), field_, actual_, supported_);
}

}  // namespace velto::core
