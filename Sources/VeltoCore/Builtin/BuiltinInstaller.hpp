#pragma once

// The installation of the built-in Bubbles and the history Bubble into one library, as one
// journaled change. Still to grow: the installation itself; this form installs nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

class BubbleStore;
class SettingsStore;

// What an installation reads: the settings, and the folder of built-in resources (none
// when opening a library).
struct BuiltinInstall {
    SettingsStore& settings;
    std::optional<std::filesystem::path> resources;
};

class BuiltinInstaller {
public:
    BuiltinInstaller(std::filesystem::path libraryRoot, BuiltinInstall builtin,
                     std::shared_ptr<BubbleStore> store);

    // The gate label of an installation.
    static constexpr const char* kInstallLabel = "installIfNeeded";

    // Installs or updates the library's built-in content where it is missing or outdated,
    // inside the store's gate entry "installIfNeeded"; with `refreshIndex` false the
    // library's index is left to the caller. Answers the Bubbles installed or updated.
    // Throws the gate's refusal and the installation's errors.
    std::vector<BubbleID> installIfNeeded(bool refreshIndex);

    const std::filesystem::path& libraryRoot() const { return libraryRoot_; }

private:
    std::filesystem::path libraryRoot_;
    BuiltinInstall builtin_;
    std::shared_ptr<BubbleStore> store_;
};

}  // namespace velto::core
