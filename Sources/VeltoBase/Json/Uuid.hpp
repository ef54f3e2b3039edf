#pragma once

// A 128-bit UUID.
//
// Text form: 8-4-4-4-12 hexadecimal digits, upper case by default (`uuidString`, the
// form written into files), lower case on request (internal folder names). Parsing accepts exactly
// that form in either case (mixed case included) and nothing else: no braces, no
// "urn:uuid:" prefix, no missing hyphens, no spaces. Ordering is by the 16 bytes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;
    enum class LetterCase { upper, lower };

    // The nil UUID (all zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4) UUID from the system's cryptographic random source. Throws
    // velto::base::Error when that source fails.
    static Uuid random();
    // A random (version 4) UUID from a per-thread generator seeded from the system's
    // entropy: unique within and across processes with overwhelming probability and cheap
    // enough to make one per lock admission, but predictable from earlier values. Only for
    // identifiers that are never secrets.
    static Uuid randomNonSecret();
    static std::optional<Uuid> parse(std::string_view text);

    std::string toString(LetterCase letterCase = LetterCase::upper) const;
    std::string uuidString() const { return toString(LetterCase::upper); }
    std::string lowercaseString() const { return toString(LetterCase::lower); }

    const Bytes& bytes() const { return bytes_; }
    bool isNil() const { return *this == Uuid(); }
    // The version nibble (4 for random UUIDs).
    int version() const { return bytes_[6] >> 4; }

    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

    std::size_t hash() const;

private:
    Bytes bytes_{};
};

}  // namespace velto::base

template <>
struct std::hash<velto::base::Uuid> {
    std::size_t operator()(const velto::base::Uuid& uuid) const noexcept { return uuid.hash(); }
};
