#pragma once

// Why a library move cannot start, or why a journal that a move left unfinished refuses to
// go on. The messages are shown to the user as they stand.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class LibraryMoveError : public base::Error {
public:
    enum class Kind { insideItself, notWritable, destinationExists, recoveryRequired };

    static LibraryMoveError insideItself() { return LibraryMoveError(Kind::insideItself); }
    static LibraryMoveError notWritable() { return LibraryMoveError(Kind::notWritable); }
    static LibraryMoveError destinationExists() {
        return LibraryMoveError(Kind::destinationExists);
    }
    static LibraryMoveError recoveryRequired() { return LibraryMoveError(Kind::recoveryRequired); }

    Kind kind() const { return kind_; }
    std::string userMessage() const override { return std::string(message(kind_)); }
    std::string_view caseName() const noexcept override { return name(kind_); }

    static std::string_view message(Kind kind) {
        switch (kind) {
            case Kind::insideItself:
                return "不能放进它自己里面";
            case Kind::notWritable:
                return "这里没有写入权限";
            case Kind::destinationExists:
                return "这个位置已经有同名文件夹";
            case Kind::recoveryRequired:
                return "上次搬家尚未完成";
        }
        return {};
    }
    static std::string_view name(Kind kind) {
        switch (kind) {
            case Kind::insideItself:
                return "insideItself";
            case Kind::notWritable:
                return "notWritable";
            case Kind::destinationExists:
                return "destinationExists";
            case Kind::recoveryRequired:
                return "recoveryRequired";
        }
        return {};
    }

    friend bool operator==(const LibraryMoveError& a, const LibraryMoveError& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit LibraryMoveError(Kind kind)
        : base::Error("library move: " + std::string(name(kind))), kind_(kind) {}

    Kind kind_;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::LibraryMoveError> {
    std::size_t operator()(const velto::core::LibraryMoveError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};
