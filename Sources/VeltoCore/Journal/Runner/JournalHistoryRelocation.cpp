#include "VeltoCore/Journal/Runner/JournalHistoryRelocation.hpp"

#include <string>
#include <vector>

#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordRelocation.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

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

// The places an identity of the record may be found at before the move, in the order they
// are tried; a place the move leaves where it is (the system Trash, say) cannot tell what
// the copy will hold, so it is no candidate.
std::vector<fs::path> candidates(const ChangeRecord& record, const LibraryPathMapping& mapping) {
    std::vector<fs::path> out;
    auto consider = [&](const std::string& text) {
        fs::path url = location(text);
        if (mapping.url(url).native() != url.native()) out.push_back(std::move(url));
    };
    for (const ChangeStep& step : record.steps) {
        consider(step.args.path);
        if (step.args.to) consider(*step.args.to);
        if (step.result && step.result->to) consider(*step.result->to);
        if (step.result && step.result->trashURL) consider(*step.result->trashURL);
    }
    return out;
}

}  // namespace

std::optional<JournalIdentity> JournalHistoryRelocation::contentIdentity(
    const std::optional<JournalIdentity>& identity, const std::vector<fs::path>& places) const {
    // Markers, manifests and digests survive a copy as they are.
    if (!copying || !identity || !identity->generation) return identity;
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    for (const fs::path& place : places) {
        if (!JournalItem::at(place, files, JournalItem::Access::status).exists()) continue;
        if (!identity->matches(place, files)) continue;
        JournalIdentity content;
        if (JournalIdentity::attributes(place, files).isDirectory()) {
            content.tree = JournalTreeManifest::read(place, files);
        } else {
            content.sha256 = JournalTreeManifest::hash(place, files);
        }
        return content;
    }
    return identity;
}

ChangeRecord JournalHistoryRelocation::rewrite(const ChangeRecord& record,
                                               bool relocatePaths) const {
    const std::vector<fs::path> places =
        copying ? candidates(record, mapping) : std::vector<fs::path>{};
    storage::FileSystem& files = *runner.paths.store.environment().fileSystem;
    const StoreLayout& layout = runner.paths.store.layout();
    const LegacyRecordRelocation relocation{
        .mapping = mapping,
        .historyFolder = [&](const base::Uuid& bubble) { return layout.history(bubble); },
        .bytes =
            [&](const JournalContent& content) {
                // The journal folder may have moved since the record was written: its place
                // now, read afresh for every content.
                return LegacyRecordCodec::bytes(content, runner.paths.location->location(), files);
            },
        .preserveLibraryMoveHistory = preserveLibraryMoveHistory,
    };
    return relocation.rewrite(record, relocatePaths,
                              [&](const std::optional<JournalIdentity>& identity) {
                                  return contentIdentity(identity, places);
                              });
}

}  // namespace velto::core
