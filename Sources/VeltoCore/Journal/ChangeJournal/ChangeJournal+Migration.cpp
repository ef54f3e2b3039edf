#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"

namespace velto::core {

base::Uuid ChangeJournal::migrate(Held& held, const LibraryMigration& migration) {
    LibraryMigration::Planned planned = migration.plan(paths_.root);
    if (planned.plan) {
        gate_->withEntry("execute", [&] { return executePlan(held, *planned.plan, {}, {}); });
    }
    return planned.uuid;
}

}  // namespace velto::core
