#pragma once

// Where everything lies inside the internal data package, computed from the package's
// internal root (its "bubbles" folder). Pure path computation: nothing here touches the
// disk, checks that a folder exists or that a UUID names a Bubble.
//
// UUIDs appear in lower case in every path. Per-Bubble paths start at the internal root;
// the others at the package folder, the internal root's parent. The layout is a plain
// value: whoever owns the store hands it to the code that needs it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {

struct StoreLayout {
    std::filesystem::path internalRoot;

    std::filesystem::path bubbles() const;
    std::filesystem::path package() const;

    // bubbles/<uuid>, and a file below it by its "/"-joined path relative to that folder.
    std::filesystem::path directory(const base::Uuid& uuid) const;
    std::filesystem::path file(const base::Uuid& uuid, std::string_view relative) const;
    std::filesystem::path meta(const base::Uuid& uuid) const { return file(uuid, "meta.json"); }
    std::filesystem::path skill(const base::Uuid& uuid) const { return file(uuid, "skill.md"); }
    std::filesystem::path runScript(const base::Uuid& uuid) const { return file(uuid, "run.sh"); }
    std::filesystem::path memory(const base::Uuid& uuid) const { return file(uuid, "memory.md"); }
    std::filesystem::path origin(const base::Uuid& uuid) const { return file(uuid, "origin.json"); }
    std::filesystem::path history(const base::Uuid& uuid) const { return file(uuid, "history"); }
    std::filesystem::path runs(const base::Uuid& uuid) const { return file(uuid, "runs"); }
    std::filesystem::path boards(const base::Uuid& uuid) const { return file(uuid, "白板"); }
    std::filesystem::path templates(const base::Uuid& uuid) const { return file(uuid, "模板"); }
    std::filesystem::path scripts(const base::Uuid& uuid) const {
        return file(uuid, "提示词·脚本");
    }
    std::filesystem::path privateFiles(const base::Uuid& uuid) const {
        return file(uuid, "private");
    }

    // Conversations that belong to no Bubble yet, by the conversation's UUID.
    std::filesystem::path inboxRoot() const;
    std::filesystem::path inbox(const base::Uuid& conversation) const;
    std::filesystem::path inboxHistory(const base::Uuid& conversation) const;
    std::filesystem::path inboxBoards(const base::Uuid& conversation) const;
    // Boards of a library that belong to no Bubble: keyed by the library folder as spelled,
    // links not resolved, so two spellings of one folder keep their boards apart.
    std::filesystem::path libraryBoards(const std::filesystem::path& spelling) const;

    // libraries/<storage key> and what it holds.
    std::filesystem::path libraryStorage(const storage::LibraryRoot& root) const;
    std::filesystem::path libraryFile(const storage::LibraryRoot& root) const;
    std::filesystem::path treeCache(const storage::LibraryRoot& root) const;
    std::filesystem::path diagnostics(const storage::LibraryRoot& root) const;
    std::filesystem::path journal(const storage::LibraryRoot& root) const;

    std::filesystem::path libraryMoves() const;

    bool operator==(const StoreLayout&) const = default;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::StoreLayout> {
    std::size_t operator()(const velto::core::StoreLayout& layout) const noexcept {
        return std::filesystem::hash_value(layout.internalRoot);
    }
};
