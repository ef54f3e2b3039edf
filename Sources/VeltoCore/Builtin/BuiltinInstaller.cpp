#include "VeltoCore/Builtin/BuiltinInstaller.hpp"

#include <utility>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"

namespace velto::core {

BuiltinInstaller::BuiltinInstaller(std::filesystem::path libraryRoot, BuiltinInstall builtin,
                                   std::shared_ptr<BubbleStore> store)
    : libraryRoot_(std::move(libraryRoot)),
      builtin_(std::move(builtin)),
      store_(std::move(store)) {}

std::vector<BubbleID> BuiltinInstaller::installIfNeeded(bool) {
    return store_->gate()->withEntry(kInstallLabel, [] { return std::vector<BubbleID>{}; });
}

}  // namespace velto::core
