#include "VeltoCore/Settings/SettingsStoreError.hpp"

#include <fmt/format.h>

#include "VeltoCore/Errors/ErrorDescription.hpp"

namespace velto::core {

namespace {

// The full-width colon of the user texts.
constexpr std::string_view kColon = "：";

std::string place(const std::optional<std::filesystem::path>& url) {
    return url ? url->native() : std::string("默认目录");
}

}  // namespace

SettingsStoreError::SettingsStoreError(Kind kind, std::optional<std::filesystem::path> url,
                                       std::optional<std::filesystem::path> preservedAt,
                                       std::exception_ptr underlying)
    : base::Error(""),
      kind_(kind),
      url_(std::move(url)),
      preservedAt_(std::move(preservedAt)),
      underlying_(std::move(underlying)) {
    underlyingDescription_ = ErrorDescription::describe(underlying_);
    std::string text = fmt::format("SettingsStoreError.{}({})", toString(kind_),
                                   url_ ? url_->native() : std::string("default location"));
    if (preservedAt_) text += fmt::format(" preserved at {}", preservedAt_->native());
    if (underlying_) {
        try {
            std::rethrow_exception(underlying_);
        } catch (const std::exception& error) {
            text += fmt::format(": {}", error.what());
        } catch (...) {
            text += ": unknown error";
        }
    }
    setDescription(std::move(text));
}

SettingsStoreError SettingsStoreError::read(std::optional<std::filesystem::path> url,
                                            std::exception_ptr underlying) {
    return SettingsStoreError(Kind::read, std::move(url), std::nullopt, std::move(underlying));
}

SettingsStoreError SettingsStoreError::corrupt(std::filesystem::path url,
                                               std::filesystem::path preservedAt,
                                               std::exception_ptr underlying) {
    return SettingsStoreError(Kind::corrupt, std::move(url), std::move(preservedAt),
                              std::move(underlying));
}

SettingsStoreError SettingsStoreError::quarantine(std::filesystem::path url,
                                                  std::exception_ptr underlying) {
    return SettingsStoreError(Kind::quarantine, std::move(url), std::nullopt,
                              std::move(underlying));
}

SettingsStoreError SettingsStoreError::write(std::optional<std::filesystem::path> url,
                                             std::exception_ptr underlying) {
    return SettingsStoreError(Kind::write, std::move(url), std::nullopt, std::move(underlying));
}

std::string SettingsStoreError::userMessage() const {
    switch (kind_) {
        case Kind::read:
            return fmt::format("无法读取设置 {}{}{}", place(url_), kColon, underlyingDescription_);
        case Kind::corrupt:
            return fmt::format("设置损坏，原文件已保留到 {}", place(preservedAt_));
        case Kind::quarantine:
            return fmt::format("无法保留损坏设置 {}{}{}", place(url_), kColon,
                               underlyingDescription_);
        case Kind::write:
            return fmt::format("无法保存设置 {}{}{}", place(url_), kColon, underlyingDescription_);
    }
    return {};
}

const char* toString(SettingsStoreError::Kind kind) {
    switch (kind) {
        case SettingsStoreError::Kind::read:
            return "read";
        case SettingsStoreError::Kind::corrupt:
            return "corrupt";
        case SettingsStoreError::Kind::quarantine:
            return "quarantine";
        case SettingsStoreError::Kind::write:
            return "write";
    }
    return "unknown";
}

}  // namespace velto::core
