#include "VeltoCore/Library/Skill/LocalScript.hpp"

#include <utility>

namespace velto::core {

LocalScriptSource::LocalScriptSource(Kind kind, std::optional<std::filesystem::path> url)
    : kind_(kind), url_(std::move(url)) {}

LocalScriptSource LocalScriptSource::runFile(std::filesystem::path url) {
    return LocalScriptSource(Kind::runFile, std::move(url));
}

LocalScriptSource LocalScriptSource::fencedBlock() {
    return LocalScriptSource(Kind::fencedBlock, std::nullopt);
}

const char* toString(LocalScriptSource::Kind kind) {
    switch (kind) {
        case LocalScriptSource::Kind::runFile:
            return "runFile";
        case LocalScriptSource::Kind::fencedBlock:
            return "fencedBlock";
    }
    return "unknown";
}

}  // namespace velto::core
