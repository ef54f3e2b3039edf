#pragma once

// The library folder error and its Chinese user texts. Still to come: the library
// services that raise most of its cases (scanning, watching).

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class LibraryError : public base::Error {
public:
    // Cases in their declaration order.
    enum class Kind {
        unsupportedRoot,
        rootNotFound,
        unreadable,
        badMeta,
        unwritable,
        watchingFailed
    };

    static LibraryError unsupportedRoot(std::filesystem::path url);
    static LibraryError rootNotFound(std::filesystem::path url);
    static LibraryError unreadable(std::filesystem::path url, std::exception_ptr underlying);
    static LibraryError badMeta(std::filesystem::path url, std::exception_ptr underlying);
    static LibraryError unwritable(std::filesystem::path url, std::exception_ptr underlying);
    static LibraryError watchingFailed(std::filesystem::path url);

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    // The underlying error of unreadable, badMeta and unwritable; null otherwise.
    const std::exception_ptr& underlying() const { return underlying_; }
    // Its user-facing description, as the messages embed it.
    const std::string& underlyingDescription() const { return underlyingDescription_; }

    std::string userMessage() const override;

private:
    LibraryError(Kind kind, std::filesystem::path url, std::exception_ptr underlying);

    Kind kind_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
    std::string underlyingDescription_;
};

const char* toString(LibraryError::Kind kind);

}  // namespace velto::core
