#pragma once

// Which folders the file watcher follows, shared by the event watches and by the polling
// walk so that both see the same items.
//
// The library is followed in full, hidden folders excepted (a Bubble's ".bubble" record
// folder is no hidden folder here). In the internal store only what the library index reads
// is followed: the Bubble folder root with the Bubbles' own folders (named by their UUID)
// and, in full, the "libraries" folder, never the conversation history, journals,
// diagnostics, run records or engine state kept there. A storage folder named "执行" is
// followed like the library.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::core {

enum class FileEventScope {
    // The library, or a storage folder followed like it.
    library,
    // The internal store's Bubble folder root: only its Bubbles' folders below it.
    storeRoot,
    // One Bubble's folder in the internal store: its files, no folder below.
    storeBubble,
    // The "libraries" folder and everything below it but the excluded folders.
    internal,
};

namespace FileEventScopes {

// The scope of a watched folder: the first of the list is the library root, the others
// are the library's folders in the internal store.
FileEventScope top(bool isLibraryRoot, const std::filesystem::path& folder);
// The scope of a folder named `name` inside a folder of scope `parent`; nothing when it
// is not followed.
std::optional<FileEventScope> child(FileEventScope parent, std::string_view name);
// Whether the polling walk records a file named `name` inside a folder of `scope`.
bool recordsFile(FileEventScope scope, std::string_view name);
// Whether the polling walk records folders of `scope` themselves.
bool recordsFolders(FileEventScope scope);

}  // namespace FileEventScopes

}  // namespace velto::core
