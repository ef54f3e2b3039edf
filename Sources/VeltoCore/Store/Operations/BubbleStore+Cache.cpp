#include <string>
#include <vector>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;

fs::path BubbleStore::libraryCacheURL(const fs::path& root) {
    return setup_.gate->withEntry("libraryCacheURL", [&] {
        storage::FileSystem& files = *setup_.environment.fileSystem;
        const storage::LibraryRoot resolved = storage::LibraryRoot::resolve(files, root);
        const fs::path target = setup_.layout.treeCache(resolved);
        // Holds the package open as a trusted root: a link planted inside it is refused on
        // both places, and nothing is moved through one.
        const BubbleStorage package = BubbleStorage::open(
            setup_.layout, storage::AtomicFile(setup_.environment), setup_.integrity);
        package.checked(target);
        if (storage::FileIdentity::exists(files, target)) return target;

        // Older versions kept the cache beside the store's root, named by the root's path as
        // spelled or with its links resolved.
        const std::vector<std::string> spellings{storage::PathAlias::standardized(root),
                                                 resolved.url().string()};
        const fs::path folder = setup_.layout.internalRoot.parent_path();
        for (const std::string& spelling : spellings) {
            const fs::path older =
                folder / ("index-" + storage::ContentHash::sha256(spelling) + ".json");
            if (!storage::FileIdentity::exists(files, older)) continue;
            package.checked(older);
            storage::Directories(setup_.environment).create(target.parent_path());
            package.checked(target);
            storage::AtomicFile(setup_.environment).rename(older, target);
            break;
        }
        return target;
    });
}

}  // namespace velto::core
