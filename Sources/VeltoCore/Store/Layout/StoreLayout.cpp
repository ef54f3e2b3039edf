#include "VeltoCore/Store/Layout/StoreLayout.hpp"

#include <string>

namespace velto::core {

namespace {

// A folder given with a trailing "/" still has its own name as last component.
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

std::filesystem::path StoreLayout::bubbles() const {
    return withoutTrailingSeparator(internalRoot);
}

std::filesystem::path StoreLayout::package() const {
    return bubbles().parent_path();
}

std::filesystem::path StoreLayout::directory(const base::Uuid& uuid) const {
    return bubbles() / uuid.lowercaseString();
}

std::filesystem::path StoreLayout::file(const base::Uuid& uuid, std::string_view relative) const {
    return directory(uuid) / std::filesystem::path(relative);
}

std::filesystem::path StoreLayout::inboxRoot() const {
    return package() / "inbox";
}

std::filesystem::path StoreLayout::inbox(const base::Uuid& conversation) const {
    return inboxRoot() / conversation.lowercaseString();
}

std::filesystem::path StoreLayout::inboxHistory(const base::Uuid& conversation) const {
    return inbox(conversation) / "history";
}

std::filesystem::path StoreLayout::inboxBoards(const base::Uuid& conversation) const {
    return inbox(conversation) / "白板";
}

std::filesystem::path StoreLayout::libraryBoards(const std::filesystem::path& spelling) const {
    return inboxRoot() / "libraries" / storage::LibraryRoot::spellingKey(spelling) / "白板";
}

std::filesystem::path StoreLayout::libraryStorage(const storage::LibraryRoot& root) const {
    return package() / "libraries" / root.storageKey();
}

std::filesystem::path StoreLayout::libraryFile(const storage::LibraryRoot& root) const {
    return libraryStorage(root) / "library.json";
}

std::filesystem::path StoreLayout::treeCache(const storage::LibraryRoot& root) const {
    return libraryStorage(root) / "index.json";
}

std::filesystem::path StoreLayout::diagnostics(const storage::LibraryRoot& root) const {
    return libraryStorage(root) / "diagnostics";
}

std::filesystem::path StoreLayout::journal(const storage::LibraryRoot& root) const {
    return libraryStorage(root) / "journal";
}

std::filesystem::path StoreLayout::libraryMoves() const {
    return package() / "library-moves";
}

}  // namespace velto::core
