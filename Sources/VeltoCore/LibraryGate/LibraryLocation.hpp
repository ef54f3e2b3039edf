#pragma once

// Where the library is after a library move or the settlement of an interrupted one, or
// why that cannot be said without a recovery.
//
// Folder and file locations are file URLs held as their path text, compared exactly as
// written: "/a/lib" and "/a/lib/" are different places to these values. Producers that
// must recognise one folder written two ways normalise before building a value. Reasons
// compare under Unicode canonical equivalence.

#include <optional>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

using base::Uuid;

class LibraryRecoveryFacts {
public:
    // The move as its record states it.
    class Move {
    public:
        const Uuid& id() const { return id_; }
        const std::string& from() const { return from_; }
        const std::string& to() const { return to_; }

        friend bool operator==(const Move&, const Move&) = default;

    private:
        friend class LibraryRecoveryFacts;
        Move(Uuid id, std::string from, std::string to)
            : id_(id), from_(std::move(from)), to_(std::move(to)) {}

        Uuid id_;
        std::string from_;
        std::string to_;
    };

    // What continuing the recovery will do.
    class Next {
    public:
        enum class Kind { cleanup, resume, retry, none };

        // Only the closing clean-up is left, in `folder` (where the library's data is complete).
        static Next cleanup(std::string folder) { return Next(Kind::cleanup, std::move(folder)); }
        static Next resume() { return Next(Kind::resume, {}); }
        static Next retry() { return Next(Kind::retry, {}); }
        static Next none() { return Next(Kind::none, {}); }

        Kind kind() const { return kind_; }
        // The folder of `cleanup`; empty for the other cases.
        const std::string& folder() const { return folder_; }

        friend bool operator==(const Next&, const Next&) = default;

    private:
        Next(Kind kind, std::string folder) : kind_(kind), folder_(std::move(folder)) {}

        Kind kind_;
        std::string folder_;
    };

    // Nothing is known of the move but its locator file: no move, next step `none`.
    LibraryRecoveryFacts(std::string locator, std::string reason);
    LibraryRecoveryFacts(std::string locator, Uuid id, std::string from, std::string to,
                         std::string reason, Next next);

    const std::string& locator() const { return locator_; }
    const std::optional<Move>& move() const { return move_; }
    const std::string& reason() const { return reason_; }
    const Next& next() const { return next_; }

    friend bool operator==(const LibraryRecoveryFacts& a, const LibraryRecoveryFacts& b);

private:
    std::string locator_;
    std::optional<Move> move_;
    std::string reason_;
    Next next_;
};

class LibraryLocation {
public:
    enum class Kind { at, unresolved };

    class Move {
    public:
        Move(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

        const std::string& from() const { return from_; }
        const std::string& to() const { return to_; }

        friend bool operator==(const Move&, const Move&) = default;

    private:
        std::string from_;
        std::string to_;
    };

    // The library is at `root`; `moved` names the move that brought it there.
    static LibraryLocation at(std::string root, std::optional<Move> moved = std::nullopt);
    static LibraryLocation unresolved(LibraryRecoveryFacts facts);

    Kind kind() const { return kind_; }
    bool isAt() const { return kind_ == Kind::at; }
    bool isUnresolved() const { return kind_ == Kind::unresolved; }
    // The folder of `at`; empty for `unresolved`.
    const std::string& root() const { return root_; }
    // The move of `at`, when it moved; absent for `unresolved`.
    const std::optional<Move>& moved() const { return moved_; }
    // The facts of `unresolved`; absent for `at`.
    const std::optional<LibraryRecoveryFacts>& facts() const { return facts_; }

    friend bool operator==(const LibraryLocation&, const LibraryLocation&) = default;

private:
    LibraryLocation(Kind kind, std::string root, std::optional<Move> moved,
                    std::optional<LibraryRecoveryFacts> facts);

    Kind kind_;
    std::string root_;
    std::optional<Move> moved_;
    std::optional<LibraryRecoveryFacts> facts_;
};

const char* kindName(LibraryRecoveryFacts::Next::Kind kind);
const char* kindName(LibraryLocation::Kind kind);

}  // namespace velto::core
