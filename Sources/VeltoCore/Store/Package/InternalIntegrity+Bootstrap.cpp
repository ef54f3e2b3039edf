#include <memory>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

void InternalIntegrity::bootstrap() const {
    gate->withEntry("bootstrap", [&] {
        const BubbleStorage storage = BubbleStorage::open(
            layout, storage::AtomicFile(environment), std::make_shared<InternalIntegrity>(*this));
        storage::FileSystem& files = *environment.fileSystem;
        for (const base::Uuid& bubble : storage.uuids()) {
            const std::filesystem::path marker = initializedURL(bubble);
            if (storage::FileIdentity::exists(files, marker)) continue;
            const auto accepted = baselines(bubble);
            // Only which files exist matters here; each acceptance hashes what it records.
            for (const auto& [relative, entry] : entries(bubble, false)) {
                if (accepted.contains(relative)) continue;
                gate->withEntry("accept", [&] {
                    const std::filesystem::path file = layout.file(bubble, relative);
                    const auto owner = protectedPath(file);
                    if (!owner) return;
                    acceptStep(owner->first, owner->second, file, std::nullopt);
                });
            }
            save(true, marker, environment);
        }
    });
}

}  // namespace velto::core
