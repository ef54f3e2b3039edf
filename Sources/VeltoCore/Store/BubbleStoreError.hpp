#pragma once

// The Bubble store's error for what it finds wrong in a Bubble's own files. Still to come:
// the cases invalidPath, notOrphan, unresolvedIdentity and recyclerUnavailable.

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoCore/Files/FileErrorMessage.hpp"

namespace velto::core {

class BubbleStoreError : public FileErrorMessage::SelfDescribingError {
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

    // io reads as the file-error text of its underlying error; neither names the location.
    std::string userMessage() const override {
        if (kind_ == Kind::invalidMarker) return "这个 Bubble 的身份标记已损坏，请重新扫描";
        return FileErrorMessage::describe(underlying_);
    }

private:
    BubbleStoreError(Kind kind, std::filesystem::path url, std::exception_ptr underlying)
        : SelfDescribingError(std::string(kind == Kind::invalidMarker ? "invalid Bubble marker: "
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
