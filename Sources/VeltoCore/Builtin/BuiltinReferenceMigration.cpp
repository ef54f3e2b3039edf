#include "VeltoCore/Builtin/BuiltinReferenceMigration.hpp"

#include "VeltoCore/Library/Session/LibraryWriteProviding.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"

namespace velto::core {

void BuiltinReferenceMigration::migrate(const std::filesystem::path&, AppStateStore&,
                                        LibraryWriteProviding& store) {
    store.gate()->withEntry("migrateBuiltinReferences", [] {});
}

}  // namespace velto::core
