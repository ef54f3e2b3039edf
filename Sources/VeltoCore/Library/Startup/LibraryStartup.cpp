#include "VeltoCore/Library/Startup/LibraryStartup.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Builtin/BuiltinInstaller.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryAccessProbe.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"

namespace velto::core::LibraryStartup {

namespace fs = std::filesystem;

namespace {

void checkCancelled() {
    if (base::TaskBase::isCancelled()) throw base::CancellationError();
}

void installWithInstaller(const fs::path& root, SettingsStore& settings,
                          const std::shared_ptr<BubbleStore>& store) {
    BuiltinInstaller installer(root, BuiltinInstall{settings, std::nullopt}, store);
    (void)installer.installIfNeeded(false);
}

// The warning of a failed built-in check; nothing when it did not fail. A cancellation
// ends the opening instead.
std::optional<LibraryWarning> installBuiltins(const InstallBuiltins& install, const fs::path& root,
                                              SettingsStore& settings,
                                              const std::shared_ptr<BubbleStore>& store) {
    try {
        (install ? install : installWithInstaller)(root, settings, store);
        return std::nullopt;
    } catch (const base::CancellationError&) {
        throw base::CancellationError();
    } catch (...) {
        return LibraryWarning(root, std::string(kBuiltinWarning) +
                                        ErrorDescription::describe(std::current_exception()));
    }
}

}  // namespace

void readRoot(storage::FileSystem& files, const fs::path& url) {
    LibraryRootProbe::read(files, url);
}

LibraryTree reconcile(const fs::path& root, LibraryIndex& index, SettingsStore& settings,
                      const std::shared_ptr<BubbleStore>& store, const InstallBuiltins& install) {
    return store->gate()->withEntry(kReconcileLabel, [&] {
        checkCancelled();
        try {
            LibraryRootProbe::read(*store->environment().fileSystem, root);
        } catch (const LibraryAccessFailure& failure) {
            index.invalidate(failure);
            throw;
        }
        store->prepareJournal(root);
        checkCancelled();
        const std::optional<LibraryWarning> warning =
            installBuiltins(install, root, settings, store);
        checkCancelled();
        index.startWatching(root);
        LibraryTree tree = index.reload();
        if (!warning) return tree;
        std::vector<LibraryWarning> warnings = tree.warnings();
        warnings.push_back(*warning);
        LibraryTree warned(tree.rootURL(), tree.roots(), tree.generatedAt(), std::move(warnings));
        index.publish(warned, false);
        return warned;
    });
}

}  // namespace velto::core::LibraryStartup
