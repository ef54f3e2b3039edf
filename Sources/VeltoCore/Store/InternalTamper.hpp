#pragma once

// One change to a protected internal file that the application did not make: which file of
// which Bubble, when it was found, and the fingerprints before (the baseline's) and after
// (the file's at the check). `id` is a SHA-256 (64 lowercase hexadecimal characters) that
// names the change: the same file in the same state against the same baseline gives the
// same id; `historyPath` is "tamper-" and the id, the folder in the Bubble's history that
// keeps the record and the saved before-version.
//
// JSON: one compact object with sorted keys "after", "afterHash", "before", "beforeHash",
// "bubble" (upper-case UUID text), "detectedAt" (seconds since 2001-01-01 00:00:00 UTC),
// "file", "historyPath", "id"; absent optional fields left out (a missing key and null
// read alike as absent).

#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Store/InternalFingerprint.hpp"

namespace velto::core {

struct InternalTamper {
    std::string id;
    base::Uuid bubble;
    std::string file;
    PlanTime detectedAt{};
    std::optional<std::string> beforeHash;
    std::optional<std::string> afterHash;
    std::string historyPath;
    std::optional<InternalFingerprint> before;
    std::optional<InternalFingerprint> after;

    friend bool operator==(const InternalTamper&, const InternalTamper&) = default;

    void encode(base::JsonWriter& writer) const;
    // "id", "bubble" (a UUID in either case), "file", "detectedAt" (a number) and
    // "historyPath" required; DecodingError otherwise.
    static InternalTamper decode(const PlanJsonValue& value);

    std::string json() const;
    static InternalTamper fromJson(std::string_view text);
};

}  // namespace velto::core
