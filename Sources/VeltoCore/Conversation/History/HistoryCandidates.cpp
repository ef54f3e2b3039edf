#include "VeltoCore/Conversation/History/HistoryCandidates.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/InboxAdoption.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

std::string folded(const fs::path& path) {
    return storage::PathAlias::fold(storage::PathAlias::standardized(path));
}

// Every folder from the top down to `folder` must be a plain folder, reached without a link.
void checkedSource(storage::FileSystem& files, const fs::path& folder) {
    if (!folder.is_absolute() || storage::hasParentComponent(folder.native())) {
        throw EditorError::crossFormat("源目录路径无效");
    }
    auto handle = storage::DirectoryHandle::open(files, folder);
    if (handle) return;
    if (storage::isLinkRefusal(handle.error()) || handle.error() == -ENOTDIR) {
        throw EditorError::crossFormat("源路径不是普通目录：" + folder.native());
    }
    throw storage::StorageError::io(folder.native(), -handle.error());
}

// The events of a log, lines that are no entry left out: only a user message matters here.
std::vector<SessionEvent> readableEvents(std::string_view jsonl) {
    std::vector<SessionEvent> events;
    std::size_t start = 0;
    while (start < jsonl.size()) {
        std::size_t end = jsonl.find('\n', start);
        if (end == std::string_view::npos) end = jsonl.size();
        const std::string_view line = jsonl.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
        try {
            events.push_back(SessionEntry::fromLine(line).event);
        } catch (const base::JsonError&) {
        }
    }
    return events;
}

}  // namespace

bool HistorySessions::isCandidate(const SessionRecord& record,
                                  const std::vector<SessionEvent>& events) {
    return record.kind == SessionKind::new_ && !record.bubbleID &&
           record.historyEligible.value_or(true) &&
           std::any_of(events.begin(), events.end(), [](const SessionEvent& event) {
               return event.kind == SessionEvent::Kind::user;
           });
}

void HistorySessions::newestFirst(std::vector<SessionRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SessionRecord& a, const SessionRecord& b) {
                         if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
                         return a.id.uuidString() < b.id.uuidString();
                     });
}

std::vector<SessionRecord> HistoryCandidates::historyCandidates(const fs::path& root) const {
    return gate->withEntry("historyCandidates", [&] {
        if (recoverAdoptions) recoverAdoptions();
        std::vector<SessionRecord> kept;
        for (const auto& [uuid, folder] : InboxAdoption::candidates(root, storage, *files)) {
            checkedSource(*files, folder);
            const fs::path history = storage.layout().inboxHistory(uuid);
            const auto bytes = storage.read(history / (uuid.uuidString() + ".json"));
            if (!bytes) continue;
            std::optional<SessionRecord> record;
            try {
                record = SessionRecord::fromBytes(*bytes);
            } catch (const base::JsonError&) {
                continue;
            }
            if (record->id != uuid || folded(record->workingDirectory) != folded(folder)) continue;
            const auto log = storage.read(history / (uuid.uuidString() + ".jsonl"));
            if (!HistorySessions::isCandidate(*record, readableEvents(log.value_or("")))) continue;
            kept.push_back(std::move(*record));
        }
        HistorySessions::newestFirst(kept);
        return kept;
    });
}

std::optional<Bubble> HistoryCandidates::historyBubble(const base::Uuid& conversation,
                                                       const fs::path& root) const {
    return gate->withEntry("historyBubble", [&]() -> std::optional<Bubble> {
        if (resumeAdoptions) resumeAdoptions();
        return loadTree(root).bubbleForSession(conversation);
    });
}

}  // namespace velto::core
