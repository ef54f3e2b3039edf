#pragma once

// The folders of the internal data package derived from its layout. None of them touches
// the disk.

#include <filesystem>
#include <string_view>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/StoreLayout.hpp"
#include "VeltoStorage/Paths/LibraryRoot.hpp"

namespace velto::core {

struct StoreLocations {
    // The per-Bubble root itself.
    static std::filesystem::path bubbles(const StoreLayout& layout) { return layout.internalRoot; }
    // The package folder: the per-Bubble root's parent.
    static std::filesystem::path package(const StoreLayout& layout) {
        return withoutTrailingSeparator(layout.internalRoot).parent_path();
    }
    static std::filesystem::path inboxRoot(const StoreLayout& layout) {
        return package(layout) / "inbox";
    }
    // "libraries/<storageKey>" in the package.
    static std::filesystem::path libraryStorage(const StoreLayout& layout,
                                                const storage::LibraryRoot& root) {
        return package(layout) / "libraries" / root.storageKey();
    }
    static std::filesystem::path journal(const StoreLayout& layout,
                                         const storage::LibraryRoot& root) {
        return libraryStorage(layout, root) / "journal";
    }
    // The Bubble's internal folder, named by its UUID in lower case.
    static std::filesystem::path directory(const StoreLayout& layout, const base::Uuid& uuid) {
        return withoutTrailingSeparator(layout.internalRoot) / uuid.lowercaseString();
    }
    static std::filesystem::path file(const StoreLayout& layout, const base::Uuid& uuid,
                                      std::string_view name) {
        return directory(layout, uuid) / std::filesystem::path(name);
    }

private:
    static std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
        std::string text = path.native();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }
};

}  // namespace velto::core
