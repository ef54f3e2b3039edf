#pragma once

// Removes from a text what could identify the user or open their accounts before it leaves
// the machine: credentials and tokens become "<令牌>", e-mail addresses "<邮箱>", file paths
// "<路径>", after the home folder has been shortened to "~".

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::core {

class DiagnosticRedactor {
public:
    DiagnosticRedactor() = delete;

    static constexpr std::string_view kToken = "<令牌>";
    static constexpr std::string_view kMailbox = "<邮箱>";
    static constexpr std::string_view kPath = "<路径>";

    // The text with the current user's home folder shortened and every rule applied in
    // order. Never fails; safe on any thread.
    static std::string redact(std::string_view text);
    // The same with the given home folder (without a trailing "/"; "/" and "" shorten
    // nothing).
    static std::string redact(std::string_view text, const std::filesystem::path& home);
};

}  // namespace velto::core
