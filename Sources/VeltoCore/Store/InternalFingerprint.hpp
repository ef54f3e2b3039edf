#pragma once

// The observed state of one protected internal file, as the integrity baselines compare
// it: kind, size, modification time, content hash and permission bits. Where the file lies
// and which inode holds it are not part of it, so a file written back with the same bytes,
// time and bits on a new inode keeps an equal fingerprint.
//
// JSON: one compact object with sorted keys "kind", "modified", "permissions", "sha256",
// "size"; "sha256" left out when absent. Equality compares all five fields, `modified` as
// an exact double.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"

namespace velto::core {

class PlanJsonValue;

struct InternalFingerprint {
    using Kind = AIRunSnapshot::Entry::Kind;

    Kind kind = Kind::other;
    // Bytes, as the file system reports them for the item itself.
    std::int64_t size = 0;
    // Seconds since 1970 with the nanoseconds as fraction.
    double modified = 0;
    // A regular file's content hash or a link's target-text hash; absent for the rest.
    std::optional<std::string> sha256;
    // mode & 0777.
    std::uint16_t permissions = 0;

    friend bool operator==(const InternalFingerprint&, const InternalFingerprint&) = default;

    // The five fields of a snapshot entry; its path, identity, clone and change time are
    // left behind.
    static InternalFingerprint from(const AIRunSnapshot::Entry& entry);

    void encode(base::JsonWriter& writer) const;
    // "kind" (one of the four texts), "size" (a 64-bit integer), "modified" (a number) and
    // "permissions" (0 to 65535) required; unknown keys ignored. DecodingError otherwise.
    static InternalFingerprint decode(const PlanJsonValue& value);

    std::string json() const;
    static InternalFingerprint fromJson(std::string_view text);
};

}  // namespace velto::core
