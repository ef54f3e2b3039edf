#pragma once

// The computer's and the library volume's facts as the support report writes them.

#include <filesystem>
#include <string>
#include <string_view>

#include "VeltoCore/Diagnostics/SystemFacts.hpp"

namespace velto::core {

class DiagnosticSystem {
public:
    DiagnosticSystem() = delete;

    // Four lines: "系统：", "机型：", "CPU：", "物理内存（字节）：" and their values. Never
    // fails: a failed query gives "读取失败：" and its error code in its line.
    static std::string summary(const SystemFacts& facts);
    // Five lines on the volume that holds `root`; a failed query is thrown.
    static std::string volume(const SystemFacts& facts, const std::filesystem::path& root);

    // A system value as the report may show it: the text up to a first zero byte, invalid
    // UTF-8 replaced, when it matches `[A-Za-z0-9 ()@.,_+\-]{1,128}`; else "已省略".
    static std::string checkedValue(std::string_view raw);
};

}  // namespace velto::core
