#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

#include <algorithm>
#include <filesystem>

namespace velto::storage::test {

std::vector<std::string> listNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velto::storage::test
