#pragma once

// The Bubble store's error for what it finds wrong in a Bubble's own files. Still to come:
// the cases notOrphan and recyclerUnavailable.

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoCore/Files/FileErrorMessage.hpp"

namespace velto::core {

class BubbleStoreError : public FileErrorMessage::SelfDescribingError {
public:
    enum class Kind { invalidPath, invalidMarker, unresolvedIdentity, io };

    // `url` lies outside the package, has a ".." component, is reached through a symbolic
    // link or is of the wrong kind (a folder where a file is expected, or the reverse).
    static BubbleStoreError invalidPath(std::filesystem::path url) {
        return BubbleStoreError(Kind::invalidPath, std::move(url), nullptr);
    }

    // The identity marker at `url` is not a regular file holding a UUID.
    static BubbleStoreError invalidMarker(std::filesystem::path url) {
        return BubbleStoreError(Kind::invalidMarker, std::move(url), nullptr);
    }
    // The folder at `url` has not been given a Bubble identity.
    static BubbleStoreError unresolvedIdentity(std::filesystem::path url) {
        return BubbleStoreError(Kind::unresolvedIdentity, std::move(url), nullptr);
    }
    static BubbleStoreError io(std::filesystem::path url, std::exception_ptr underlying) {
        return BubbleStoreError(Kind::io, std::move(url), std::move(underlying));
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const std::exception_ptr& underlying() const { return underlying_; }

    // io reads as the file-error text of its underlying error; none names the location.
    std::string userMessage() const override {
        switch (kind_) {
            case Kind::invalidPath:
                return "这个位置无法使用，请选择库内的普通文件夹";
            case Kind::invalidMarker:
                return "这个 Bubble 的身份标记已损坏，请重新扫描";
            case Kind::unresolvedIdentity:
                return "还未识别这个 Bubble，请重新扫描后重试";
            case Kind::io:
                break;
        }
        return FileErrorMessage::describe(underlying_);
    }

private:
    BubbleStoreError(Kind kind, std::filesystem::path url, std::exception_ptr underlying)
        : SelfDescribingError(prefix(kind) + url.native()),
          kind_(kind),
          url_(std::move(url)),
          underlying_(std::move(underlying)) {}

    static std::string prefix(Kind kind) {
        switch (kind) {
            case Kind::invalidPath:
                return "invalid Bubble store path: ";
            case Kind::invalidMarker:
                return "invalid Bubble marker: ";
            case Kind::unresolvedIdentity:
                return "unresolved Bubble identity: ";
            case Kind::io:
                break;
        }
        return "Bubble store I/O: ";
    }

    Kind kind_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

}  // namespace velto::core
