#include "VeltoCore/Store/Operations/ValidationScanRepairs.hpp"

#include <type_traits>
#include <variant>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/Migration/LibraryMigration.hpp"

namespace velto::core {

ScanResolution ValidationScanRepairs::resolve(const ScanFinding& finding) {
    return std::visit(
        [](const auto& found) -> ScanResolution {
            using Found = std::decay_t<decltype(found)>;
            if constexpr (std::is_same_v<Found, ScanFinding::Migration>) {
                throw JournalError::conflict(found.migration ? found.migration->folder
                                                             : std::filesystem::path());
            } else if constexpr (std::is_same_v<Found, ScanFinding::DuplicateIdentity>) {
                throw JournalError::conflict(found.folder);
            } else {
                return ScanResolution{ScanResolution::Done{}};
            }
        },
        finding.value);
}

}  // namespace velto::core
