#pragma once

// Why the settings store could not read, keep or save `settings.json`. Every case carries
// the underlying error; `userMessage()` is the Chinese text shown to the user.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class SettingsStoreError : public base::Error {
public:
    // Cases in their declaration order.
    enum class Kind { read, corrupt, quarantine, write };

    // The file (none: the default location could not be resolved) could not be read.
    static SettingsStoreError read(std::optional<std::filesystem::path> url,
                                   std::exception_ptr underlying);
    // The file was damaged and has been moved aside to `preservedAt`.
    static SettingsStoreError corrupt(std::filesystem::path url, std::filesystem::path preservedAt,
                                      std::exception_ptr underlying);
    // The damaged file could not be moved aside; it is still in place.
    static SettingsStoreError quarantine(std::filesystem::path url, std::exception_ptr underlying);
    // The file (none: the default location could not be resolved) could not be written.
    static SettingsStoreError write(std::optional<std::filesystem::path> url,
                                    std::exception_ptr underlying);

    Kind kind() const { return kind_; }
    const std::optional<std::filesystem::path>& url() const { return url_; }
    // The preserved copy of `corrupt`; none for the other cases.
    const std::optional<std::filesystem::path>& preservedAt() const { return preservedAt_; }
    const std::exception_ptr& underlying() const { return underlying_; }
    // The underlying error's user-facing description.
    const std::string& underlyingDescription() const { return underlyingDescription_; }

    std::string userMessage() const override;

private:
    SettingsStoreError(Kind kind, std::optional<std::filesystem::path> url,
                       std::optional<std::filesystem::path> preservedAt,
                       std::exception_ptr underlying);

    Kind kind_;
    std::optional<std::filesystem::path> url_;
    std::optional<std::filesystem::path> preservedAt_;
    std::exception_ptr underlying_;
    std::string underlyingDescription_;
};

const char* toString(SettingsStoreError::Kind kind);

}  // namespace velto::core
