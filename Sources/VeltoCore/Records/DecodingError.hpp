#pragma once

// The failure of turning JSON into one of the system's records.
//
// Cases in the order the readers name them: a value of the wrong JSON type, a null where
// a value is required, a missing required key, and a value of the right type whose text
// or number means nothing (no UUID, no time, no known name, out of range). The coding path
// lists the keys (and array positions) from the top of the document to the failing value,
// the missing key included.

#include <string>
#include <vector>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class DecodingError : public base::Error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    std::string_view caseName() const noexcept override { return kindName(kind_); }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // The coding path joined by "." ("steps.0.path.base"); empty at the top.
    std::string pathText() const;

    static const char* kindName(Kind kind);

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

}  // namespace velto::core
