#include "VeltoCore/Records/DecodingError.hpp"

#include <fmt/format.h>

namespace velto::core {

namespace {

std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& key : path) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath,
                             std::string debugDescription)
    : base::Error(
          fmt::format("{} at \"{}\": {}", kindName(kind), joined(codingPath), debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

std::string DecodingError::pathText() const {
    return joined(codingPath_);
}

const char* DecodingError::kindName(Kind kind) {
    switch (kind) {
        case Kind::typeMismatch:
            return "typeMismatch";
        case Kind::valueNotFound:
            return "valueNotFound";
        case Kind::keyNotFound:
            return "keyNotFound";
        case Kind::dataCorrupted:
            return "dataCorrupted";
    }
    return "?";
}

}  // namespace velto::core
