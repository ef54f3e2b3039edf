#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoCore/Store/Package/LibraryHealthStorage.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

InternalIntegrity integrityOf(const JournalPaths& paths, std::shared_ptr<LibraryGate> gate) {
    return InternalIntegrity(paths.store.layout(), std::move(gate), paths.store.environment());
}

std::int64_t counted(std::size_t size) {
    return static_cast<std::int64_t>(size);
}

}  // namespace

LibraryHealthReport ChangeJournal::checkHealth(Held& held, PlanTime now, bool force, std::int64_t) {
    const LibraryHealthStorage reports(location().parent_path() / "diagnostics",
                                       paths_.store.environment());
    if (!force) {
        if (std::optional<LibraryHealthReport> latest = reports.latest();
            latest && now - latest->summary.checkedAt < kHealthReportLifetime) {
            return *latest;
        }
    }

    LibraryHealthReport report;
    // Stored in whole seconds: the report answered is the one the next reader gets.
    const PlanTime checkedAt = std::chrono::floor<std::chrono::seconds>(now);
    report.summary.checkedAt = checkedAt;
    report.summary.reportFile = LibraryHealthReport::reportFileName(checkedAt);

    const auto failed = [&](std::string file, const std::exception& error) {
        base::Logger("Journal").error("health check of {}: {}", file, error.what());
        report.errors.push_back(
            PathDiagnostic{std::move(file), 0, {}, ErrorDescription::describe(error)});
    };
    try {
        checkInternalIntegrity(held, now);
    } catch (const std::exception& error) {
        // Tampered or unreadable internal files are findings of the check, not its end.
        failed("internal-integrity", error);
    }

    acquireWriter(held);
    try {
        ensureReferences(held);
    } catch (const std::exception& error) {
        failed(paths_.root.url().native(), error);
    }
    report.dangling = referenceMaintenance(held).healthDangling();
    for (const LibraryHealthReport::Dangling& dangling : report.dangling) {
        ++(dangling.recoverable ? report.summary.recoverableReferences
                                : report.summary.missingReferences);
    }
    report.summary.active = counted(records(held, "active").size());
    report.summary.attention = counted(records(held, "attention").size());
    report.summary.history = counted(records(held, "history").size());
    report.summary.errors = counted(report.errors.size());

    reports.save(report);
    return report;
}

std::vector<InternalTamper> ChangeJournal::checkInternalIntegrity(Held&, PlanTime now) {
    return integrityOf(paths_, gate_)
        .check(paths_.root.url(), {}, location().parent_path() / "diagnostics", now);
}

ChangeRecord ChangeJournal::restoreInternalVersion(Held& held, const InternalTamper& tamper) {
    return gate_->withEntry("restoreInternalVersion", [&] {
        recover(held);
        const PlanContext context{
            .root = paths_.root,
            .layout = paths_.store.layout(),
            .files = std::make_shared<storage::AtomicFile>(paths_.store.environment()),
            .outdated = false};
        const ChangePlan plan = integrityOf(paths_, gate_).restorationPlan(tamper, context, now());
        return executePlan(held, plan, {}, {});
    });
}

}  // namespace velto::core
