#pragma once

// The Bubble store's error for what it finds wrong in a Bubble's own files.

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class BubbleStoreError : public base::Error {
public:
    enum class Kind { invalidMarker, io };

    // The identity marker at `url` is not a regular file holding a UUID.
    static BubbleStoreError invalidMarker(std::filesystem::path url) {
        return BubbleStoreError(Kind::invalidMarker, std::move(url), nullptr);
    }
    static BubbleStoreError io(std::filesystem::path url, std::exception_ptr underlying) {
        return BubbleStoreError(Kind::io, std::move(url), std::move(underlying));
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    BubbleStoreError(Kind kind, std::filesystem::path url, std::exception_ptr underlying)
        : base::Error(std::string(kind == Kind::invalidMarker ? "invalid Bubble marker: "
                                                              : "Bubble store I/O: ") +
                      url.native()),
          kind_(kind),
          url_(std::move(url)),
          underlying_(std::move(underlying)) {}

    Kind kind_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

}  // namespace velto::core
