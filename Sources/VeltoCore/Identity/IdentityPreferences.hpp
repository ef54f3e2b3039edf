#pragma once

// The preferences that move from the test edition to the release edition: only the saved
// frame of the main window. Everything else in the test edition's domain stays untouched.
//
// A preferences domain is a property-list dictionary named by a bundle identifier. It is
// kept as an XML property list, one file per domain: "<domain>.plist" in "velto" below
// $XDG_CONFIG_HOME (~/.config), or, when VELTO_SUPPORT_ROOT is present (a test or
// diagnostic setup, even with an empty value), in ".identity-preferences" beside that
// support root, so that such a process never touches the user's own preferences.
//
// Links are refused below the folder that holds the domains; above it, in the user's own
// configuration home, they are the user's choice (a home or ~/.config kept elsewhere) and
// are followed once, when that folder is opened.
//
// Stateless; every call reads and writes whole files through the file system it is given.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Identity/AppIdentity.hpp"
#include "VeltoCore/Identity/PropertyList.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class IdentityPreferences {
public:
    IdentityPreferences() = delete;

    // The test edition's bundle identifier, which names its domain.
    static constexpr std::string_view legacyDomain = "com.velto.test";
    // The frame saved for the main window, whose autosave name is "VeltoMainWindow".
    static constexpr std::string_view windowFrameKey = "NSWindow Frame VeltoMainWindow";

    // The file that holds the domain `name` for this environment. Fails with
    // JournalError::unsafePath when `name` is no plain file name.
    static std::filesystem::path domainFile(std::string_view name,
                                            const base::Environment& environment);

    // The whole domain, empty when its file does not exist. Fails with
    // JournalError::unsafePath for a symbolic link on the file's path, base::FileError when
    // the file cannot be read or is too large, PropertyListError when it is no property
    // list, and JournalError::invalidRecord when its root is no dictionary.
    static PropertyList::Dictionary readDomain(
        std::string_view name, const base::Environment& environment,
        const storage::StorageEnvironment& storageEnvironment);

    // The preferences to carry over, from the test edition's domain: the window frame when
    // it is there as a string, else nothing. Fails as `readDomain`.
    static std::map<std::string, std::string> read(
        const base::Environment& environment,
        const storage::StorageEnvironment& storageEnvironment);

    // Adds each value that the release edition's domain does not have yet (its own setting
    // wins) and writes the domain back, fully synced, private to the user. Nothing at all
    // is read or written when `values` is empty. Fails as `readDomain`, with
    // PropertyListError when the domain cannot be written as XML, and with the core error
    // of a storage failure for the file.
    static void apply(const std::map<std::string, std::string>& values,
                      const base::Environment& environment,
                      const storage::StorageEnvironment& storageEnvironment);
};

static_assert(detail::extends(IdentityPreferences::legacyDomain, ".test"));

}  // namespace velto::core
