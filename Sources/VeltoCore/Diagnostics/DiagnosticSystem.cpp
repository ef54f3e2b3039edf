#include "VeltoCore/Diagnostics/DiagnosticSystem.hpp"

#include <functional>

#include <fmt/format.h>

#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"

namespace velto::core {

namespace {

constexpr std::string_view kOmitted = "已省略";

std::string line(std::string_view label, const std::function<std::string()>& value) {
    try {
        return fmt::format("{}{}", label, value());
    } catch (...) {
        return fmt::format("{}读取失败：{}", label,
                           DiagnosticErrorCode::make(std::current_exception()));
    }
}

bool isAllowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" ()@.,_+-").find(c) != std::string_view::npos;
}

std::string flag(const std::optional<bool>& value, std::string_view yes, std::string_view no) {
    if (!value) return std::string(kOmitted);
    return std::string(*value ? yes : no);
}

}  // namespace

std::string DiagnosticSystem::checkedValue(std::string_view raw) {
    raw = raw.substr(0, raw.find('\0'));
    // Every allowed character is ASCII, so a byte outside ASCII (valid UTF-8 or not, which
    // would decode to U+FFFD) already rules the value out.
    if (raw.empty() || raw.size() > 128) return std::string(kOmitted);
    for (char c : raw) {
        if (!isAllowed(c)) return std::string(kOmitted);
    }
    return std::string(raw);
}

std::string DiagnosticSystem::summary(const SystemFacts& facts) {
    return line("系统：", [&] { return facts.operatingSystem(); }) + "\n" +
           line("机型：", [&] { return checkedValue(facts.hardwareModel()); }) + "\n" +
           line("CPU：", [&] { return checkedValue(facts.processorBrand()); }) + "\n" +
           line("物理内存（字节）：", [&] { return std::to_string(facts.physicalMemory()); });
}

std::string DiagnosticSystem::volume(const SystemFacts& facts, const std::filesystem::path& root) {
    const VolumeFacts volume = facts.volume(root);
    return fmt::format(
        "格式：{}\n位置：{}\n设备：{}\n区分大小写：{}\n剩余空间（字节）：{}",
        volume.format && !volume.format->empty() ? *volume.format : std::string(kOmitted),
        flag(volume.local, "本地", "网络"), flag(volume.internal, "内置", "外置"),
        flag(volume.caseSensitive, "是", "否"),
        volume.availableBytes ? std::to_string(*volume.availableBytes) : std::string(kOmitted));
}

}  // namespace velto::core
