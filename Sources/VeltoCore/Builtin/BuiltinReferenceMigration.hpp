#pragma once

// Rewrites what the window state keeps about a library's built-in Bubbles after their
// identities changed. Still to grow: the built-in content installation whose records it
// reads; until then no built-in identity can change, and nothing is rewritten.

#include <filesystem>

namespace velto::core {

class AppStateStore;
class LibraryWriteProviding;

namespace BuiltinReferenceMigration {

// Inside the gate entry "migrateBuiltinReferences" of `store`'s gate. Throws the gate's
// refusal.
void migrate(const std::filesystem::path& root, AppStateStore& state, LibraryWriteProviding& store);

}  // namespace BuiltinReferenceMigration

}  // namespace velto::core
