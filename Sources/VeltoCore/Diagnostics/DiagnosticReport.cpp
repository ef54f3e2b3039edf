#include "VeltoCore/Diagnostics/DiagnosticReport.hpp"

#include <fmt/format.h>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticExceptions.hpp"
#include "VeltoCore/Diagnostics/DiagnosticRedactor.hpp"
#include "VeltoCore/Diagnostics/DiagnosticSystem.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace {

constexpr std::string_view kNoLibrary = "没有打开的库";

std::string failed() {
    return "读取失败：" + DiagnosticErrorCode::make(std::current_exception());
}

std::string joined(const std::vector<DiagnosticReport::Section>& sections) {
    std::string text;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) text += '\n';
        text += "【" + sections[i].first + "】\n" + sections[i].second + '\n';
    }
    return text;
}

// The longest prefix of whole characters no longer than `budget` bytes.
std::string_view prefix(std::string_view text, std::size_t budget) {
    if (text.size() <= budget) return text;
    std::size_t end = budget;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string counts(std::string_view name, const JournalStatus::Counts& counts) {
    return fmt::format("{}：json={}，corrupt={}", name, counts.json, counts.corrupt);
}

}  // namespace

DiagnosticReport::DiagnosticReport(const std::vector<Section>& given) {
    std::vector<Section> sections;
    sections.reserve(given.size());
    for (const auto& [heading, body] : given) {
        sections.emplace_back(heading, DiagnosticRedactor::redact(body));
    }
    text_ = joined(sections);
    for (std::size_t i = sections.size(); i-- > 0;) {
        if (text_.size() <= kMaximumBytes) break;
        const std::size_t excess = text_.size() - kMaximumBytes;
        std::string& body = sections[i].second;
        const std::size_t cut = excess + kTruncated.size();
        const std::size_t budget = body.size() > cut ? body.size() - cut : 0;
        body = std::string(prefix(body, budget)) + std::string(kTruncated);
        text_ = joined(sections);
    }
}

std::string DiagnosticReport::renderEvents(const std::vector<DiagnosticEvent>& events) {
    if (events.empty()) return "没有近期错误";
    std::string out;
    for (const DiagnosticEvent& event : events) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{} {} {}", base::Iso8601::format(event.t), toString(event.area),
                           event.code);
        if (event.underlying) out += " underlying=" + *event.underlying;
        if (event.detail) out += fmt::format(" detail={}", toString(*event.detail));
    }
    return out;
}

std::string DiagnosticReport::renderJournal(const JournalStatus& status) {
    return counts("active", status.active) + "\n" + counts("attention", status.attention) + "\n" +
           counts("history", status.history) + "\n最早 active 修改时间：" +
           (status.oldestActiveModification
                ? base::Iso8601::format(*status.oldestActiveModification)
                : std::string("没有"));
}

DiagnosticReport DiagnosticReport::collect(std::string_view version,
                                           const std::optional<std::filesystem::path>& root,
                                           JournalStatusSource& store, DiagnosticEvents& events,
                                           const base::Environment& environment,
                                           storage::FileSystem& fs, const SystemFacts& system) {
    std::string eventsBody;
    try {
        eventsBody = renderEvents(events.snapshot());
    } catch (...) {
        eventsBody = failed();
    }
    std::string journalBody(kNoLibrary);
    if (root) {
        try {
            journalBody = renderJournal(store.journalStatus(*root));
        } catch (...) {
            journalBody = failed();
        }
    }

    base::Task<DiagnosticReport> work([&] {
        std::string volumeBody(kNoLibrary);
        if (root) {
            try {
                volumeBody = DiagnosticSystem::volume(system, *root);
            } catch (...) {
                volumeBody = failed();
            }
        }
        std::string exceptionsBody;
        try {
            exceptionsBody = DiagnosticExceptions::read(fs, DiagnosticPaths::logs(environment));
        } catch (...) {
            exceptionsBody = failed();
        }
        return DiagnosticReport({
            {"说明", std::string(kIntro)},
            {"版本", DiagnosticExceptions::version(version)},
            {"系统", DiagnosticSystem::summary(system)},
            {"库所在的卷", std::move(volumeBody)},
            {"进度表", std::move(journalBody)},
            {"近期错误", std::move(eventsBody)},
            {"异常记录", std::move(exceptionsBody)},
            {"崩溃报告", "本版不收集"},
        });
    });
    return work.get();
}

DiagnosticReport DiagnosticReport::collect(std::string_view version,
                                           const std::optional<std::filesystem::path>& root,
                                           JournalStatusSource& store, DiagnosticEvents& events,
                                           const base::Environment& environment,
                                           storage::FileSystem& fs) {
    const LinuxSystemFacts system(fs);
    return collect(version, root, store, events, environment, fs, system);
}

void DiagnosticReport::write(const std::filesystem::path& to,
                             const storage::StorageEnvironment& environment) const {
    base::Task<void> work(
        [&] { storage::AtomicFile(environment).write(text_, to, storage::Durability::full); });
    work.get();
}

}  // namespace velto::core
