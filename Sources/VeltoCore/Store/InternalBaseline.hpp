#pragma once

// The state the application accepted for one protected internal file: its path relative
// to the Bubble's internal folder ("/"-joined) and its fingerprint, absent when the file
// was accepted as not existing.
//
// JSON: one compact object with sorted keys "fingerprint", "path"; "fingerprint" left out
// when absent (a missing key and null read alike as absent).

#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Store/InternalFingerprint.hpp"

namespace velto::core {

struct InternalBaseline {
    std::string path;
    std::optional<InternalFingerprint> fingerprint;

    friend bool operator==(const InternalBaseline&, const InternalBaseline&) = default;

    void encode(base::JsonWriter& writer) const;
    // "path" required; DecodingError otherwise.
    static InternalBaseline decode(const PlanJsonValue& value);

    std::string json() const;
    static InternalBaseline fromJson(std::string_view text);
};

}  // namespace velto::core
