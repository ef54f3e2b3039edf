#pragma once

// The index of the file paths written inside a library's text files. Still to come: the
// references and rules files, building and reconciling the index, origins, targets and the
// alias rewrites; for now it loads nothing, is never built and ignores completed changes.
//
// Used under the lock of the journal that owns it.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/References/ReferenceCompletion.hpp"
#include "VeltoCore/Store/StoreFiles.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class PathReferenceIndex {
public:
    PathReferenceIndex(storage::LibraryRoot root, StoreFiles storage,
                       storage::StorageEnvironment environment, std::shared_ptr<LibraryGate> gate);

    // Whether the index has been built at least once.
    bool built = false;
    // Alias rewrites collected for the fix-up tickets: a path as written to the paths it
    // stands for now.
    std::map<std::string, std::set<std::string>> aliasWrites;

    const storage::LibraryRoot& root() const { return root_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    // The description of the last failure recorded, none before the first.
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Loads the library's references and rules files once.
    void load();
    // Aligns the indexed targets with the Bubbles' stored origins.
    void synchronizeOrigins();
    // Brings the index up to date with a completed change and saves it.
    void completed(const ReferenceCompletion& completion);
    // Keeps the error's description as the last error and logs it. Background upkeep has no
    // caller to report to, so this is where its failures surface.
    void record(const std::exception& error) noexcept;

private:
    storage::LibraryRoot root_;
    StoreFiles storage_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<LibraryGate> gate_;
    std::optional<std::string> lastError_;
};

}  // namespace velto::core
