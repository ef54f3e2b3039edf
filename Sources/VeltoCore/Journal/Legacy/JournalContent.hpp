#pragma once

// The content of a file in a change record: its SHA-256 digest, with the bytes inline or by
// the key of a blob in the journal folder. As the content a step writes it carries exactly
// one of the two; as the content a file must have before a step (`previous`) it is the digest
// alone. The value itself does not enforce either: the codec checks a content when its bytes
// are asked for, the journal before a step runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

struct JournalContent {
    std::string sha256;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> blob;

    friend bool operator==(const JournalContent&, const JournalContent&) = default;

    // "sha256", and "bytes" (Base64) and "blob" when present.
    void encode(base::JsonWriter& writer) const;
    // "sha256" required; "bytes" and "blob" optional.
    static JournalContent decode(const PlanJsonValue& value);

    // The digest alone: a `previous` never carries content, written or read.
    void encodeDigest(base::JsonWriter& writer) const;
    static JournalContent decodeDigest(const PlanJsonValue& value);
};

}  // namespace velto::core
