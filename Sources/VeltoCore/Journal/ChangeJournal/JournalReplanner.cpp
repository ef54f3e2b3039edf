#include "VeltoCore/Journal/ChangeJournal/JournalReplanner.hpp"
#include "VeltoCore/Journal/RecordPath.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorFiles.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

namespace {

bool samePlace(const fs::path& a, const fs::path& b) {
    return JournalPaths::canonical(a) == JournalPaths::canonical(b);
}

std::string_view text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes `name` out of the child order; whether it was listed. Names equal under canonical
// equivalence are one name: the disk may spell it decomposed.
bool unlist(BubbleMeta& meta, const std::string& name) {
    const std::string wanted = base::normalizeNFC(name);
    const auto removed = std::erase_if(
        meta.order, [&](const std::string& entry) { return base::normalizeNFC(entry) == wanted; });
    return removed > 0;
}

JournalContent inlineContent(std::vector<std::uint8_t> bytes) {
    JournalContent content;
    content.sha256 = storage::ContentHash::sha256(text(bytes));
    content.bytes = std::move(bytes);
    return content;
}

void visit(const JournalItem& item, const base::Uuid& marker, std::vector<fs::path>& found) {
    const storage::FileStatus& status = item.status();
    if (status.isSymlink() || !status.isDirectory()) return;
    if (item.marker() == marker) found.push_back(item.url());
    // The walk goes on below a match: a second copy there makes the match ambiguous too.
    for (const JournalItem::Child& child : item.children()) {
        if (child.name.starts_with(".")) continue;
        // Only folders are entered; the listing's type spares opening every file.
        if (child.type != DT_DIR && child.type != DT_UNKNOWN) continue;
        const JournalItem entry = item.child(child);
        if (entry.exists()) visit(entry, marker, found);
    }
}

}  // namespace

bool JournalReplanner::replan(ChangeRecord& record, std::size_t index, const StepRunner& runner) {
    const JournalOperation& planned = record.steps.at(index).args;
    if (planned.op != Kind::move && planned.op != Kind::trash) return false;
    if (!planned.identity || !planned.identity->marker) return false;
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    const fs::path oldPath = RecordPath::location(planned.path);
    if (storage::FileIdentity::exists(files, oldPath)) return false;
    const std::optional<fs::path> found = find(*planned.identity->marker, runner);
    if (!found || samePlace(*found, oldPath)) return false;

    const fs::path newPath = *found;
    record.steps[index].args.path = newPath.string();
    const Settings settings = parentSettings(newPath, runner.paths);
    if (settings.marker &&
        std::ranges::find(record.subjects, *settings.marker) == record.subjects.end()) {
        record.subjects.push_back(*settings.marker);
    }
    const std::string name = newPath.filename().string();

    for (std::size_t later = index + 1; later < record.steps.size(); ++later) {
        JournalOperation& write = record.steps[later].args;
        if (write.op != Kind::write || !samePlace(RecordPath::location(write.path), settings.file))
            continue;
        if (!write.content) break;
        const std::vector<std::uint8_t> bytes =
            LegacyRecordCodec::bytes(*write.content, runner.paths.location->location(), files);
        BubbleMeta meta = BubbleMeta::decode(text(bytes));
        unlist(meta, name);
        write.content = inlineContent(EditorFiles::json(meta));
        return true;
    }

    const std::optional<std::string> current = runner.paths.store.read(settings.file);
    BubbleMeta meta = current ? BubbleMeta::decode(*current) : BubbleMeta::empty();
    if (!unlist(meta, name)) return true;

    ChangeStep added;
    added.index = static_cast<std::int64_t>(record.steps.size());
    added.status = ChangeStep::Status::pending;
    added.args.op = Kind::write;
    added.args.path = settings.file.string();
    added.args.content = inlineContent(EditorFiles::json(meta));
    if (current)
        added.args.previous = JournalContent{storage::ContentHash::sha256(*current), {}, {}};
    record.steps.push_back(std::move(added));
    return true;
}

std::optional<fs::path> JournalReplanner::find(const base::Uuid& marker, const StepRunner& runner) {
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    std::vector<fs::path> found;
    const JournalItem root = JournalItem::at(runner.paths.root.url(), files);
    if (root.exists()) visit(root, marker, found);
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

JournalReplanner::Settings JournalReplanner::parentSettings(const fs::path& url,
                                                            const JournalPaths& paths) {
    storage::FileSystem& files = *paths.store.environment().fileSystem;
    const std::string root = JournalPaths::canonical(paths.root.url());
    fs::path folder = RecordPath::location(url.string()).parent_path();
    for (;;) {
        if (JournalPaths::canonical(folder) == root) {
            return Settings{paths.store.libraryFile(paths.root), std::nullopt};
        }
        // Outside the library this refuses the folder, so the walk ends at the root at most.
        paths.checked(folder, {});
        if (const std::optional<base::Uuid> marker = BubbleMarker::read(folder, files)) {
            return Settings{paths.store.layout().meta(*marker), marker};
        }
        folder = folder.parent_path();
    }
}

}  // namespace velto::core
