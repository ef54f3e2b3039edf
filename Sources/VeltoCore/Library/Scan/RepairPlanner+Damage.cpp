#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Library/OBJFolderName.hpp"
#include "VeltoCore/Library/Scan/RepairPlanner.hpp"
#include "VeltoCore/Model/JSONValue.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using base::JsonError;

namespace {

constexpr std::string_view kLogExtension = ".jsonl";
constexpr std::string_view kBuiltinIdentityFile = "builtin-identity.json";

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Throws JsonError unless `line` is one entry of a conversation's event log: an object with
// an ISO 8601 "time" and an "event" object. The events themselves are the conversation
// store's to judge; a line it could still read is never dropped here.
void decodeLogEntry(std::string_view line) {
    const base::JsonNode node = base::JsonReader::parse(line);
    const base::JsonObject& entry = node.asObject();
    const base::JsonNode* time = entry.find("time");
    if (!time) throw JsonError(JsonError::Kind::typeMismatch, "\"time\" is missing");
    if (!base::Iso8601::parse(time->asString(), base::Iso8601Options{.allowOffset = true})) {
        throw JsonError(JsonError::Kind::invalidValue, "\"time\" is no ISO 8601 date");
    }
    const base::JsonNode* event = entry.find("event");
    if (!event) throw JsonError(JsonError::Kind::typeMismatch, "\"event\" is missing");
    event->asObject();
}

}  // namespace

std::string RepairPlanner::originName(std::string_view folderName) {
    return OBJFolderName::displayName(folderName);
}

fs::path RepairPlanner::keptAside(const fs::path& file, const base::Uuid& uuid,
                                  const base::Uuid& change) const {
    const std::string day = base::Iso8601::format(now_).substr(0, 10);
    return context_.layout.directory(uuid) / "repair" / day / change.uuidString() / file.filename();
}

void RepairPlanner::repair(const base::Uuid& uuid, const fs::path& folder, bool checkSessionLogs) {
    const StoreLayout& layout = context_.layout;
    const PlanFiles files(fileSystem());

    const fs::path internal = storage_.checked(layout.directory(uuid));
    if (!files.info(internal)) {
        PlanBuilder plan = builder(kMissingInternalTitle, uuid);
        plan.write(layout.meta(uuid), bytesOf(BubbleMeta::empty().encoded()));
        plan.write(layout.origin(uuid), bytesOf(originRecord(folder)));
        execute(plan.plan());
    }

    const fs::path metaURL = layout.meta(uuid);
    if (const std::optional<std::string> bytes = storage_.read(metaURL)) {
        bool damaged = false;
        try {
            BubbleMeta::decode(*bytes);
        } catch (const JsonError&) {
            damaged = true;
        }
        if (damaged) {
            BubbleMeta salvaged = validFields(*bytes);
            if (isHistoryBubble(uuid)) salvaged.extra["builtin"] = JSONValue::string("history");
            replace(metaURL, *bytes, salvaged.encoded(), uuid, kDamagedMetaTitle);
        }
    }

    const fs::path originURL = layout.origin(uuid);
    if (const std::optional<std::string> bytes = storage_.read(originURL)) {
        bool damaged = false;
        try {
            BubbleOrigin::check(*bytes);
        } catch (const JsonError&) {
            damaged = true;
        }
        if (damaged) replace(originURL, *bytes, originRecord(folder), uuid, kDamagedOriginTitle);
    }

    if (!checkSessionLogs) return;
    const fs::path history = storage_.checked(layout.history(uuid));
    if (!files.info(history)) return;
    for (const std::string& name : files.childNames(history)) {
        const fs::path entry = history / name;
        if (entry.extension().string() != kLogExtension) continue;
        if (!storage::PathAlias::relative(entry, layout.package())) {
            throw BubbleStoreError::invalidPath(entry);
        }
        storage_.checked(entry);
        const std::optional<storage::FileStatus> info = files.info(entry);
        if (!info) continue;
        if (!info->isRegular()) throw BubbleStoreError::invalidPath(entry);
        repairLog(uuid, entry);
    }
}

void RepairPlanner::repairLog(const base::Uuid& uuid, const fs::path& file) {
    const std::optional<std::string> bytes = storage_.read(file);
    if (!bytes) return;
    std::string kept;
    kept.reserve(bytes->size());
    std::size_t bad = 0;
    std::size_t start = 0;
    while (start < bytes->size()) {
        std::size_t end = bytes->find('\n', start);
        if (end == std::string::npos) end = bytes->size();
        const std::string_view line(bytes->data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // A line torn by a crash in the middle of an append fails here like any other bad
        // line: the good lines stay, and the torn one is kept aside with the whole file.
        try {
            decodeLogEntry(line);
        } catch (const JsonError&) {
            ++bad;
            continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    if (bad == 0) return;
    const std::string title =
        "会话记录损坏：跳过 " + std::to_string(bad) + " 条坏行（" + file.filename().string() + "）";
    replace(file, *bytes, kept, uuid, title);
}

void RepairPlanner::replace(const fs::path& file, const std::string& bytes,
                            const std::string& replacement, const base::Uuid& uuid,
                            std::string_view title) {
    PlanBuilder plan = builder(title, uuid);
    const fs::path kept = keptAside(file, uuid, plan.plan().id);
    const storage::FileStatus status = StorageFiles::attributes(*fileSystem(), file);
    const auto permissions = static_cast<std::uint16_t>(status.permissions());
    // The copy comes first in the same change: the replacement never runs without it.
    plan.write(kept, bytesOf(bytes), permissions);

    StoredPath stored = plan.store(file, false);
    const fs::path parent = file.parent_path();
    if (!plan.contains(parent)) plan.directory(parent);

    PlanStep step;
    if (file.filename() == BubbleMarker::fileName) {
        step.kind = PlanStep::Kind::marker;
    } else if (std::holds_alternative<StoredPath::Bubble>(stored.base) &&
               stored.relative.string() == "origin.json") {
        step.kind = PlanStep::Kind::origin;
    } else {
        step.kind = PlanStep::Kind::write;
    }
    step.path = std::move(stored);
    step.content = StepContent::inlineBytes(bytesOf(replacement));
    // Names what is replaced: a file that changed since it was read is left alone.
    step.previous = StepContent::digest(storage::ContentHash::sha256(bytes));
    step.permissions = permissions;
    plan.append(std::move(step));
    execute(plan.plan());
}

BubbleMeta RepairPlanner::validFields(std::string_view bytes) {
    base::JsonNode decoded;
    try {
        decoded = base::JsonReader::parse(bytes);
    } catch (const JsonError&) {
        return BubbleMeta::empty();
    }
    const base::JsonObject* object = decoded.ifObject();
    if (!object) return BubbleMeta::empty();

    std::vector<base::JsonMember> valid;
    for (const base::JsonMember& member : object->members()) {
        std::vector<base::JsonMember> one;
        one.push_back(member);
        try {
            BubbleMeta::decode(base::JsonNode(base::JsonObject::fromMembers(std::move(one))));
        } catch (const JsonError&) {
            continue;
        }
        valid.push_back(member);
    }
    return BubbleMeta::decode(base::JsonNode(base::JsonObject::fromMembers(std::move(valid))));
}

bool RepairPlanner::isHistoryBubble(const base::Uuid& uuid) const {
    const fs::path url =
        context_.layout.libraryStorage(context_.root) / std::string(kBuiltinIdentityFile);
    const std::optional<std::string> bytes = storage_.read(url);
    if (!bytes) return false;
    try {
        const base::JsonNode record = base::JsonReader::parse(*bytes);
        const base::JsonNode* history = record.asObject().find("history");
        if (!history) return false;
        const std::optional<base::Uuid> named = base::Uuid::parse(history->asString());
        return named && *named == uuid;
    } catch (const JsonError&) {
        // A record that does not decode names no history Bubble.
        return false;
    }
}

}  // namespace velto::core
