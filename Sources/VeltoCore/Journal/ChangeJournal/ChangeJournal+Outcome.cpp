#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"

#include <set>
#include <string>

#include "VeltoCore/Journal/ChangeJournal/RecordPath.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;

std::optional<fs::path> ChangeJournal::survivingPath(const fs::path& url, std::int64_t after,
                                                     const ChangeRecord& record) {
    fs::path current = RecordPath::location(url.native());
    const std::size_t first = after < 0 ? 0 : static_cast<std::size_t>(after) + 1;
    for (std::size_t position = first; position < record.steps.size(); ++position) {
        const ChangeStep& step = record.steps[position];
        if (step.status != ChangeStep::Status::done) continue;
        const JournalOperation& operation = effectiveOperation(step);
        switch (operation.op) {
            case Kind::move:
            case Kind::restore:
                if (operation.to) {
                    if (auto moved =
                            RecordPath::rebased(current, RecordPath::location(operation.path),
                                                RecordPath::location(*operation.to))) {
                        current = std::move(*moved);
                    }
                }
                break;
            case Kind::mkdir:
            case Kind::write:
            case Kind::marker:
            case Kind::origin:
                // Only that very path is replaced; what lies under a folder made there is not.
                if (RecordPath::same(current, RecordPath::location(operation.path)))
                    return std::nullopt;
                break;
            case Kind::rmdir:
            case Kind::trash:
            case Kind::removeTree:
                if (RecordPath::below(current, RecordPath::location(operation.path)))
                    return std::nullopt;
                break;
            case Kind::copyTree:
                if (operation.to &&
                    RecordPath::below(current, RecordPath::location(*operation.to))) {
                    return std::nullopt;
                }
                break;
        }
    }
    return current;
}

namespace {

// Whether `rest` (below the library root, "/"-led) passes through a hidden item.
bool hidden(std::string_view rest) {
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
         slash = rest.find('/', slash + 1)) {
        if (slash + 1 < rest.size() && rest[slash + 1] == '.') return true;
    }
    return false;
}

}  // namespace

ChangeInterruption ChangeJournal::interruption(Held&, const ChangeRecord& record) {
    // It only describes the record, so no tree copy reports to the test hooks through it.
    const StepRunner describer(scopedPaths(record), record.subjects, nullptr, recycle_);
    const fs::path& library = paths_.root.url();
    const fs::path& store = paths_.store.root();

    // Ordered by the bytes of their UTF-8 text, which is the order of their scalar values.
    std::set<std::string> listed;
    for (const ChangeStep& step : record.steps) {
        if (step.status != ChangeStep::Status::running && step.status != ChangeStep::Status::done &&
            step.status != ChangeStep::Status::failed) {
            continue;
        }
        const JournalOperation& operation = effectiveOperation(step);
        // What went to the trash is no longer in the library.
        if (operation.op == Kind::trash) continue;
        const auto surviving =
            survivingPath(RecordPath::location(operation.to ? *operation.to : operation.path),
                          step.index, record);
        if (!surviving) continue;
        const auto rest = RecordPath::below(*surviving, library);
        if (!rest || hidden(*rest) || RecordPath::below(*surviving, store)) continue;
        try {
            describer.paths.checked(*surviving, describer.subjects);
            if (describer.trashSourceExists(*surviving)) listed.insert(surviving->native());
        } catch (const JournalAbort&) {
            throw;
        } catch (...) {
            listed.insert("待核对：" + surviving->native());
        }
    }

    std::string message = "「" + record.title + "」未全部完成；";
    if (listed.empty()) {
        message += "已保留当前进度";
    } else {
        message += "库内现有内容：";
        bool first = true;
        for (const std::string& item : listed) {
            if (!first) message += "、";
            message += item;
            first = false;
        }
    }
    message += "。请先核对现有内容，勿重复执行整次操作。";
    if (record.resolution) {
        message += record.resolution->reason;
    } else if (record.failure) {
        message += *record.failure;
    }
    return ChangeInterruption(std::move(message));
}

}  // namespace velto::core
