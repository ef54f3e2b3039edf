#pragma once

// A library move refused before it starts because two stored keys would land on one key with
// different contents once their paths are moved: moving either one would lose the other.

#include <string>
#include <string_view>
#include <utility>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"

namespace velto::core {

class LibraryMoveMappingError : public base::Error {
public:
    explicit LibraryMoveMappingError(LibraryPathMapping::Collision collision)
        : base::Error("library move: path mapping collision"), collision_(std::move(collision)) {}

    const LibraryPathMapping::Collision& collision() const { return collision_; }

    // Names both keys and the key they reach, as the user must find them to decide which
    // one to keep.
    std::string userMessage() const override {
        std::string text = "路径映射冲突：";
        const auto& keys = collision_.originalKeys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) text += "、";
            text += keys[i];
        }
        text += " 映射到同一键 ";
        text += collision_.key();
        text += "，值不同，搬库未开始";
        return text;
    }
    std::string_view caseName() const noexcept override { return "collision"; }

    friend bool operator==(const LibraryMoveMappingError& a, const LibraryMoveMappingError& b) {
        return a.collision_ == b.collision_;
    }

private:
    LibraryPathMapping::Collision collision_;
};

}  // namespace velto::core
