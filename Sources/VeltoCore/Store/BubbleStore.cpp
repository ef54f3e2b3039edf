#include "VeltoCore/Store/BubbleStore.hpp"

#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"

namespace velto::core {

std::filesystem::path BubbleStore::defaultRoot(
    const std::optional<std::filesystem::path>& contextualRoot,
    const base::Environment& environment) {
    if (contextualRoot) return *contextualRoot;
    if (auto root = LibraryPaths::storeOverride(environment)) return *root;
    return LibraryPaths::internalDataDirectory(std::nullopt, environment) / "bubbles";
}

std::filesystem::path BubbleStore::defaultRoot() {
    std::optional<std::filesystem::path> contextual;
    if (const auto& bound = contextualStore().get()) contextual = bound->layout().internalRoot;
    return defaultRoot(contextual, base::Environment::current());
}

}  // namespace velto::core
