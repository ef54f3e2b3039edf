#include "VeltoCore/LibraryGate/LibraryLocation.hpp"

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

LibraryRecoveryFacts::LibraryRecoveryFacts(std::string locator, std::string reason)
    : locator_(std::move(locator)), reason_(std::move(reason)), next_(Next::none()) {}

LibraryRecoveryFacts::LibraryRecoveryFacts(std::string locator, Uuid id, std::string from,
                                           std::string to, std::string reason, Next next)
    : locator_(std::move(locator)),
      move_(Move(id, std::move(from), std::move(to))),
      reason_(std::move(reason)),
      next_(std::move(next)) {}

bool operator==(const LibraryRecoveryFacts& a, const LibraryRecoveryFacts& b) {
    return a.locator_ == b.locator_ && a.move_ == b.move_ &&
           base::canonicallyEqual(a.reason_, b.reason_) && a.next_ == b.next_;
}

LibraryLocation::LibraryLocation(Kind kind, std::string root, std::optional<Move> moved,
                                 std::optional<LibraryRecoveryFacts> facts)
    : kind_(kind), root_(std::move(root)), moved_(std::move(moved)), facts_(std::move(facts)) {}

LibraryLocation LibraryLocation::at(std::string root, std::optional<Move> moved) {
    return LibraryLocation(Kind::at, std::move(root), std::move(moved), std::nullopt);
}

LibraryLocation LibraryLocation::unresolved(LibraryRecoveryFacts facts) {
    return LibraryLocation(Kind::unresolved, {}, std::nullopt, std::move(facts));
}

const char* kindName(LibraryRecoveryFacts::Next::Kind kind) {
    using Kind = LibraryRecoveryFacts::Next::Kind;
    switch (kind) {
        case Kind::cleanup:
            return "cleanup";
        case Kind::resume:
            return "resume";
        case Kind::retry:
            return "retry";
        case Kind::none:
            return "none";
    }
    return "unknown";
}

const char* kindName(LibraryLocation::Kind kind) {
    switch (kind) {
        case LibraryLocation::Kind::at:
            return "at";
        case LibraryLocation::Kind::unresolved:
            return "unresolved";
    }
    return "unknown";
}

}  // namespace velto::core
