#include <algorithm>
#include <string>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Action = ChangeAttentionAction;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("Journal");
    return instance;
}

// What the record's question offers; a record without one could only be kept.
std::vector<Action> offered(const ChangeRecord& record) {
    if (record.attention) return record.attention->actions;
    return {Action::keep};
}

// What the automatic reason tells about why the record stopped.
std::string reasonBasis(const ChangeRecord& record) {
    if (record.attention) return record.attention->message;
    if (record.failure) return *record.failure;
    return "未知原因";
}

bool offers(const std::vector<Action>& actions, Action action) {
    return std::ranges::find(actions, action) != actions.end();
}

}  // namespace

bool ChangeJournal::isDamagedRecordPlaceholder(const ChangeRecord& record) {
    return record.kind == ChangeKind::fileArea && record.title == damagedRecordTitle &&
           record.steps.empty() && record.attention &&
           record.attention->message.starts_with(damagedRecordQuestion);
}

std::optional<ChangeRecord> ChangeJournal::settle(Held& held, const base::Uuid& id,
                                                  StepRunner::Recycle recycling) {
    if (!state(held).autoSettle) return std::nullopt;
    storage::FileSystem& files = *paths_.store.environment().fileSystem;
    const fs::path parked = location() / "attention" / LegacyRecordCodec::fileName(id);
    ChangeRecord record = LegacyRecordCodec::read(parked, files);
    // Nobody can tell what the change behind it did to the library: the user is asked to look
    // before keeping it, and a silent keep would close the only trace of it.
    if (isDamagedRecordPlaceholder(record)) return std::nullopt;

    std::string basis = reasonBasis(record);
    if (offers(offered(record), Action::continue_)) {
        try {
            return resolve(held, id, Action::continue_, "自动继续（" + basis + "）", recycling);
        } catch (const JournalAbort&) {
            throw JournalAbort();
        } catch (const std::exception& error) {
            if (!JournalItem::at(parked, files, JournalItem::Access::status).exists()) throw;
            // Parked again with a fresh question, or never taken up: keeping is judged on the
            // record as it now stands.
            record = LegacyRecordCodec::read(parked, files);
            basis = ErrorDescription::describe(error);
        }
    }
    // Half a library move is never kept: only the user may decide to carry it on later.
    if (record.libraryMove) return std::nullopt;
    return resolve(held, id, Action::keep, "自动保持现状：无法安全继续（" + basis + "）",
                   std::move(recycling));
}

void ChangeJournal::settleAttentions(Held& held) {
    if (!state(held).autoSettle) return;
    for (const fs::path& url : records(held, "attention")) {
        const std::optional<base::Uuid> id = base::Uuid::parse(url.stem().string());
        if (!id) continue;
        try {
            (void)settle(held, *id);
        } catch (const JournalAbort&) {
            throw JournalAbort();
        } catch (const std::exception& error) {
            logger().error("自动处理变动 {} 失败：{}", id->uuidString(),
                           ErrorDescription::describe(error));
        }
    }
}

}  // namespace velto::core
