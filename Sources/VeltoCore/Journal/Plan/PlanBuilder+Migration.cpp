#include <string_view>

#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"

namespace velto::core {

std::filesystem::path PlanBuilder::migrateLibrarySettings(const BubbleStorage& storage) {
    const std::filesystem::path legacy = context_.root.url() / ".library.json";
    const std::filesystem::path target =
        storage.checked(context_.layout.libraryFile(context_.root));
    if (!contains(legacy) || contains(target)) return target;
    std::optional<std::vector<std::uint8_t>> bytes = data(legacy);
    // An empty file orders nothing; removing it would only lose the file.
    if (!bytes || bytes->empty()) return target;
    BubbleMeta::decode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    write(target, std::move(*bytes));
    write(legacy, std::nullopt);
    return target;
}

}  // namespace velto::core
