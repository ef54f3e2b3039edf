#include "VeltoCore/Library/LibraryLayout.hpp"

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Library/LibraryAccessProbe.hpp"
#include "VeltoStorage/Files/RealPath.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

LibraryLayout LibraryLayout::resolve(storage::FileSystem& files, const fs::path& url) {
    const fs::path standard =
        storage::PathAlias::standardized(url.is_relative() ? fs::absolute(url) : url);
    return base::Task<LibraryLayout>::detached([&files, standard] {
               const auto resolved = storage::weaklyCanonicalPath(files, standard);
               return LibraryLayout(resolved ? fs::path(storage::PathAlias::standardized(*resolved))
                                             : standard);
           })
        .get();
}

bool LibraryLayout::exists(storage::FileSystem& files, const fs::path& url) {
    return LibraryRootProbe::exists(files, url);
}

}  // namespace velto::core
