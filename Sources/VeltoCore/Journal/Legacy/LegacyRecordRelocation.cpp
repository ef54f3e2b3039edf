#include "VeltoCore/Journal/Legacy/LegacyRecordRelocation.hpp"

#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// A record keeps a created folder's path with its trailing "/"; the item is the same.
fs::path location(const std::string& text) {
    std::string trimmed = text;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return fs::path(std::move(trimmed));
}

// Records may carry paths written where "/var" and "/tmp" lead into "/private", so both
// spellings of a history folder are one folder, as everywhere in the journal.
bool inside(const std::string& path, const fs::path& folder) {
    return storage::PathAlias::relative(fs::path(path), folder, storage::PathAliasTable::macOS())
        .has_value();
}

std::vector<JournalRelocation> derivedRelocations(
    const ChangeRecord& record, const LegacyRecordRelocation::HistoryFolder& historyFolder) {
    std::vector<JournalRelocation> relocations;
    for (const ChangeRecord::Fixup& fixup : record.fixups) {
        const fs::path folder = historyFolder(fixup.uuid);
        std::vector<std::string> sessionFiles;
        for (const ChangeStep& step : record.steps) {
            if (inside(step.args.path, folder)) sessionFiles.push_back(step.args.path);
        }
        if (sessionFiles.empty()) continue;
        relocations.push_back(
            {fixup.uuid, fixup.oldPath.native(), fixup.newPath.native(), std::move(sessionFiles)});
    }
    return relocations;
}

}  // namespace

std::optional<JournalContent> LegacyRecordRelocation::content(
    const std::optional<JournalContent>& content, const std::string& path) const {
    if (!content) return std::nullopt;
    if (!content->bytes && !content->blob) return content;
    // Read before anything else is decided, so that an unreadable blob fails the rewrite
    // whatever the file is.
    const std::vector<std::uint8_t> data = bytes(*content);

    const fs::path file = location(path);
    const std::string name = file.filename().native();
    const std::string extension = file.extension().native();
    if (extension != ".json" && extension != ".jsonl") return content;
    if (name == "meta.json") return content;

    const std::string_view body(reinterpret_cast<const char*>(data.data()), data.size());
    std::string moved;
    try {
        moved = file.parent_path().filename() == "history"
                    ? mapping.history(body, std::string_view(extension).substr(1))
                    : mapping.json(body);
    } catch (const base::JsonError&) {
        // Not the document its name promises: left for what it is.
        return content;
    }
    if (moved == body) return content;
    return JournalContent{storage::ContentHash::sha256(moved),
                          std::vector<std::uint8_t>(moved.begin(), moved.end()), std::nullopt};
}

ChangeRecord LegacyRecordRelocation::rewrite(const ChangeRecord& record, bool relocatePaths,
                                             const Identity& identity) const {
    if (record.libraryMove && preserveLibraryMoveHistory) return record;

    ChangeRecord copy = record;
    if (!copy.relocations) copy.relocations = derivedRelocations(copy, historyFolder);

    auto rewriteOperation = [&](JournalOperation& operation) {
        operation.identity = identity(operation.identity);
        operation.content = content(operation.content, operation.path);
        operation.previous = content(operation.previous, operation.path);
    };
    for (ChangeStep& step : copy.steps) {
        rewriteOperation(step.args);
        if (step.result) rewriteOperation(*step.result);
    }
    for (ChangeRecord::Precondition& precondition : copy.preconditions)
        precondition.identity = identity(precondition.identity);

    if (!relocatePaths) return copy;
    const std::string encoded = LegacyRecordCodec::encode(copy);
    const std::string mapped = mapping.json(encoded);
    // Nothing mapped: the record as it is, with every date to the precision it holds.
    if (mapped == encoded) return copy;
    return PlanJson::decode<ChangeRecord>(mapped);
}

}  // namespace velto::core
