#pragma once

// A Bubble's local script: the script text a turn runs in place of an AI agent, and where it
// came from.

#include <filesystem>
#include <optional>
#include <string>

namespace velto::core {

class LocalScriptSource {
public:
    // Cases in their order of preference.
    enum class Kind { runFile, fencedBlock };

    // The Bubble's run-script file at `url`.
    static LocalScriptSource runFile(std::filesystem::path url);
    // A fenced block inside the Bubble's instruction file.
    static LocalScriptSource fencedBlock();

    Kind kind() const { return kind_; }
    // The run-script file's location; nothing for a fenced block.
    const std::optional<std::filesystem::path>& url() const { return url_; }

    friend bool operator==(const LocalScriptSource&, const LocalScriptSource&) = default;

private:
    LocalScriptSource(Kind kind, std::optional<std::filesystem::path> url);

    Kind kind_;
    std::optional<std::filesystem::path> url_;
};

struct LocalScript {
    LocalScriptSource source;
    std::string text;

    friend bool operator==(const LocalScript&, const LocalScript&) = default;
};

const char* toString(LocalScriptSource::Kind kind);

}  // namespace velto::core
