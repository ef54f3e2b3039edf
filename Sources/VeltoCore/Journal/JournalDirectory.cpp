#include "VeltoCore/Journal/JournalDirectory.hpp"

#include <string>

#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

// The path of a folder as a URL names it: a trailing "/" does not count.
std::string folded(const std::filesystem::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return storage::PathAlias::fold(text, storage::PathAliasTable::macOS());
}

}  // namespace

JournalDirectory::JournalDirectory(std::filesystem::path location)
    : location_(std::move(location)) {}

std::filesystem::path JournalDirectory::location() const {
    std::lock_guard lock(lock_);
    return location_;
}

void JournalDirectory::relocate(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    const std::string moved = folded(from);
    std::lock_guard lock(lock_);
    std::string holder = location_.native();
    while (holder.size() > 1 && holder.back() == '/')
        holder.pop_back();
    if (folded(std::filesystem::path(holder).parent_path()) == moved) {
        location_ = to / "journal";
    }
}

}  // namespace velto::core
