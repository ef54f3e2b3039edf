#pragma once

// Why a library move, or a journal that a move left unfinished, refuses to go on. Still to
// come: the cases of the move's own checks and the library move itself.

#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class LibraryMoveError : public base::Error {
public:
    enum class Kind { recoveryRequired };

    static LibraryMoveError recoveryRequired() { return LibraryMoveError(Kind::recoveryRequired); }

    Kind kind() const { return kind_; }
    std::string userMessage() const override { return "上次搬家尚未完成"; }

    friend bool operator==(const LibraryMoveError& a, const LibraryMoveError& b) {
        return a.kind_ == b.kind_;
    }

private:
    explicit LibraryMoveError(Kind kind)
        : base::Error("library move: recoveryRequired"), kind_(kind) {}

    Kind kind_;
};

}  // namespace velto::core
