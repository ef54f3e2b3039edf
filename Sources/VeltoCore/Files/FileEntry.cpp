#include "VeltoCore/Files/FileEntry.hpp"

#include <utility>

namespace velto::core {
namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value.has_value() ? 1 : 0);
    if (value) combine(seed, std::hash<T>()(*value));
}

}  // namespace

FileEntry::FileEntry(std::string id, std::string name, std::filesystem::path url, bool isDirectory,
                     bool isBubble, std::optional<Date> modifiedAt,
                     std::optional<std::int64_t> size, FileKind kind,
                     std::optional<std::vector<FileEntry>> children,
                     std::optional<std::int64_t> childCount)
    : id_(std::move(id)),
      name_(std::move(name)),
      url_(std::move(url)),
      isDirectory_(isDirectory),
      isBubble_(isBubble),
      modifiedAt_(modifiedAt),
      size_(size),
      kind_(kind),
      children_(std::move(children)),
      childCount_(childCount) {}

bool FileEntry::operator==(const FileEntry& other) const {
    // Locations compare by their exact text, as file URLs do ("a//b" is not "a/b").
    return id_ == other.id_ && name_ == other.name_ && url_.native() == other.url_.native() &&
           isDirectory_ == other.isDirectory_ && isBubble_ == other.isBubble_ &&
           modifiedAt_ == other.modifiedAt_ && size_ == other.size_ &&
           kind_.value() == other.kind_.value() && children_ == other.children_ &&
           childCount_ == other.childCount_;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::FileEntry>::operator()(
    const velto::core::FileEntry& entry) const noexcept {
    using velto::core::combine;
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>()(entry.id()));
    combine(seed, std::hash<std::string>()(entry.name()));
    combine(seed, std::hash<std::string>()(entry.url().native()));
    combine(seed, entry.isDirectory() ? 1 : 0);
    combine(seed, entry.isBubble() ? 1 : 0);
    combine(seed, entry.modifiedAt().has_value() ? 1 : 0);
    if (entry.modifiedAt()) {
        combine(seed, std::hash<std::int64_t>()(entry.modifiedAt()->time_since_epoch().count()));
    }
    velto::core::combineOptional(seed, entry.size());
    combine(seed, std::hash<velto::core::FileKind>()(entry.kind()));
    combine(seed, entry.children().has_value() ? 1 : 0);
    if (entry.children()) {
        combine(seed, entry.children()->size());
        for (const auto& child : *entry.children())
            combine(seed, (*this)(child));
    }
    velto::core::combineOptional(seed, entry.childCount());
    return seed;
}
