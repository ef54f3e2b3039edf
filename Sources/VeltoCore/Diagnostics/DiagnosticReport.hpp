#pragma once

// The support report: a plain text the user saves and sends to support on their own. It
// holds the version, the computer's and the library volume's facts, the journal's counts,
// the recent diagnostic events and short summaries of the newest exception records, every
// body redacted, at most 1,000,000 bytes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoCore/Diagnostics/DiagnosticEvent.hpp"
#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"
#include "VeltoCore/Diagnostics/JournalStatus.hpp"
#include "VeltoCore/Diagnostics/SystemFacts.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class DiagnosticEvents;

class DiagnosticReport {
public:
    using Section = std::pair<std::string, std::string>;  // heading, body

    static constexpr std::size_t kMaximumBytes = 1'000'000;
    static constexpr std::string_view kTruncated = "\n已截短";

    // Redacts every body, joins the sections ("【heading】", a line feed, the body, a line
    // feed; sections separated by one more line feed) and shortens bodies from the last one
    // backwards until the text fits in kMaximumBytes.
    explicit DiagnosticReport(const std::vector<Section>& sections);

    // The report for the open library at `root` (none when no library is open). Never fails:
    // a section that cannot be computed says so. The file and system queries run on a task
    // of their own, not on the caller's thread.
    static DiagnosticReport collect(std::string_view version,
                                    const std::optional<std::filesystem::path>& root,
                                    JournalStatusSource& store, DiagnosticEvents& events,
                                    const base::Environment& environment, storage::FileSystem& fs,
                                    const SystemFacts& system);
    // The same with this machine's facts.
    static DiagnosticReport collect(std::string_view version,
                                    const std::optional<std::filesystem::path>& root,
                                    JournalStatusSource& store, DiagnosticEvents& events,
                                    const base::Environment& environment, storage::FileSystem& fs);

    // Writes the text to `to` atomically, off the caller's thread; failures are thrown.
    void write(const std::filesystem::path& to,
               const storage::StorageEnvironment& environment) const;

    const std::string& text() const { return text_; }

    static constexpr std::string_view kIntro =
        "包含版本、系统与卷信息、进度表计数、近期错误码及异常摘要。不包含对话与文件内容、文件路径、"
        "登录凭据、账号与邮箱。由你自行发送给客服，Velto 不会自动上传。";

    static std::string renderEvents(const std::vector<DiagnosticEvent>& events);
    static std::string renderJournal(const JournalStatus& status);

private:
    std::string text_;
};

}  // namespace velto::core
