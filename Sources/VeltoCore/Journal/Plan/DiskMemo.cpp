#include "VeltoCore/Journal/Plan/DiskMemo.hpp"

#include "VeltoCore/Journal/Plan/PlanFiles.hpp"

namespace velto::core {

std::optional<std::string_view> DiskMemo::key(const std::filesystem::path& url) {
    std::string_view text = url.native();
    if (text.empty() || text.front() != '/') return std::nullopt;
    if (text.size() > 1 && text.back() == '/') return std::nullopt;
    if (text.find("//") != std::string_view::npos) return std::nullopt;
    if (text.find("/./") != std::string_view::npos || text.ends_with("/.")) return std::nullopt;
    return text;
}

std::optional<std::string_view> DiskMemo::absentAt(std::string_view text) const {
    if (absent_.empty()) return std::nullopt;
    while (text.size() > 1) {
        if (absent_.contains(text)) return text;
        auto slash = text.rfind('/');
        text = text.substr(0, slash == 0 ? 1 : slash);
    }
    return std::nullopt;
}

void DiskMemo::checked(const std::filesystem::path& url) {
    auto text = key(url);
    if (text && (checked_.contains(*text) || absentAt(*text))) {
        // The text rules need no disk; keep them exact for every spelling.
        PlanFiles::checkedText(url);
        return;
    }
    PlanFiles::checked(url);
    if (text) checked_.emplace(*text);
}

std::optional<storage::FileStatus> DiskMemo::info(const std::filesystem::path& url) {
    auto text = key(url);
    if (!text) return PlanFiles::info(url);
    if (auto found = present_.find(*text); found != present_.end()) return found->second;
    if (absentAt(*text)) {
        PlanFiles::checkedText(url);
        return std::nullopt;
    }
    auto status = PlanFiles::info(url);
    if (status) {
        present_.emplace(*text, *status);
        checked_.emplace(*text);
    } else {
        absent_.emplace(*text);
    }
    return status;
}

bool DiskMemo::exists(const std::filesystem::path& url) {
    auto text = key(url);
    if (text) {
        if (present_.contains(*text)) return true;
        if (absentAt(*text)) return false;
        try {
            return info(url).has_value();
        } catch (...) {
            // A link, or a folder that cannot be searched: the plain question answers.
        }
    }
    return storage::FileIdentity::exists(*storage::FileSystem::real(), url);
}

void DiskMemo::requireWritable(const std::filesystem::path& url, const std::filesystem::path& at) {
    auto text = key(url);
    std::optional<std::string_view> absent = text ? absentAt(*text) : std::nullopt;
    if (absent && writableBelow_.contains(*absent)) return;
    PlanFiles::requireWritable(url, at);
    if (absent) writableBelow_.emplace(*absent);
}

}  // namespace velto::core
