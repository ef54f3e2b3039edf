#pragma once

// The process-wide Bubble store. Still to come: the store object itself and its operations.

#include <filesystem>
#include <optional>

namespace velto::base {
class Environment;
}

namespace velto::core {

class BubbleStore {
public:
    // The internal root (the package's "bubbles" folder) of the process-wide store: the
    // root of a contextual store bound for the running task, when given; else VELTO_STORE
    // (a folder path, relative to the current folder when relative, standardised) when
    // `environment` holds it not empty; else "bubbles" in the package folder of
    // LibraryPaths::internalDataDirectory with no support folder. Pure; nothing is created.
    static std::filesystem::path defaultRoot(
        const std::optional<std::filesystem::path>& contextualRoot,
        const base::Environment& environment);
    // The same for this process. No contextual store can be bound yet, so this reads the
    // process environment alone.
    static std::filesystem::path defaultRoot();
};

}  // namespace velto::core
