#pragma once

// The Bubble store's error for what it finds wrong in a Bubble's own files.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"

#include "VeltoCore/Files/FileErrorMessage.hpp"

namespace velto::core {

class BubbleStoreError : public FileErrorMessage::SelfDescribingError {
public:
    enum class Kind {
        invalidPath,
        invalidMarker,
        notOrphan,
        unresolvedIdentity,
        io,
        recyclerUnavailable
    };

    // `url` lies outside the package, has a ".." component, is reached through a symbolic
    // link or is of the wrong kind (a folder where a file is expected, or the reverse).
    static BubbleStoreError invalidPath(std::filesystem::path url) {
        return BubbleStoreError(Kind::invalidPath, std::move(url), nullptr);
    }

    // The identity marker at `url` is not a regular file holding a UUID.
    static BubbleStoreError invalidMarker(std::filesystem::path url) {
        return BubbleStoreError(Kind::invalidMarker, std::move(url), nullptr);
    }
    // The internal folder of `uuid` is no orphan (any more): it has no orphan stamp, or its
    // Bubble folder has come back.
    static BubbleStoreError notOrphan(const base::Uuid& uuid) {
        return BubbleStoreError(Kind::notOrphan, uuid.uuidString(), nullptr, uuid);
    }
    // The folder at `url` has not been given a Bubble identity.
    static BubbleStoreError unresolvedIdentity(std::filesystem::path url) {
        return BubbleStoreError(Kind::unresolvedIdentity, std::move(url), nullptr);
    }
    static BubbleStoreError io(std::filesystem::path url, std::exception_ptr underlying) {
        return BubbleStoreError(Kind::io, std::move(url), std::move(underlying));
    }
    // Something was to be recycled and the store was made without a recycler.
    static BubbleStoreError recyclerUnavailable() {
        return BubbleStoreError(Kind::recyclerUnavailable, {}, nullptr);
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const std::exception_ptr& underlying() const { return underlying_; }
    // The Bubble of notOrphan.
    const std::optional<base::Uuid>& uuid() const { return uuid_; }

    // io reads as the file-error text of its underlying error; none names the location.
    std::string userMessage() const override {
        switch (kind_) {
            case Kind::invalidPath:
                return "这个位置无法使用，请选择库内的普通文件夹";
            case Kind::invalidMarker:
                return "这个 Bubble 的身份标记已损坏，请重新扫描";
            case Kind::notOrphan:
                return "这个 Bubble 已恢复或不在可恢复记录中";
            case Kind::unresolvedIdentity:
                return "还未识别这个 Bubble，请重新扫描后重试";
            case Kind::recyclerUnavailable:
                return "这个存储未装配回收器，无法删除";
            case Kind::io:
                break;
        }
        return FileErrorMessage::describe(underlying_);
    }

private:
    BubbleStoreError(Kind kind, std::filesystem::path url, std::exception_ptr underlying,
                     std::optional<base::Uuid> uuid = std::nullopt)
        : SelfDescribingError(prefix(kind) + url.native()),
          kind_(kind),
          url_(std::move(url)),
          underlying_(std::move(underlying)),
          uuid_(uuid) {}

    static std::string prefix(Kind kind) {
        switch (kind) {
            case Kind::invalidPath:
                return "invalid Bubble store path: ";
            case Kind::invalidMarker:
                return "invalid Bubble marker: ";
            case Kind::notOrphan:
                return "not an orphaned Bubble: ";
            case Kind::unresolvedIdentity:
                return "unresolved Bubble identity: ";
            case Kind::recyclerUnavailable:
                return "no recycler for this Bubble store";
            case Kind::io:
                break;
        }
        return "Bubble store I/O: ";
    }

    Kind kind_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
    std::optional<base::Uuid> uuid_;
};

}  // namespace velto::core
