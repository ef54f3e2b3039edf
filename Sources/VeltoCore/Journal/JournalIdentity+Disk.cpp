#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

const storage::FileStatus& existingNoLink(const JournalItem& item) {
    if (!item.exists()) throw JournalError::io(item.url(), item.missingError());
    if (item.status().isSymlink()) throw JournalError::unsafePath(item.url());
    return item.status();
}

}  // namespace

JournalIdentity JournalIdentity::read(const fs::path& url, storage::FileSystem& files) {
    const JournalItem item = JournalItem::at(url, files);
    const storage::FileStatus& status = existingNoLink(item);
    JournalIdentity identity;
    if (status.isDirectory()) {
        // The marker is read through the folder examined above, so the UUID and the status
        // belong to one folder even if another is moved to its name meanwhile.
        if (auto marker = item.marker()) {
            identity.marker = *marker;
            return identity;
        }
    }
    identity.generation = storage::FileIdentity::of(status);
    return identity;
}

bool JournalIdentity::matches(const fs::path& url, storage::FileSystem& files) const {
    const bool content = marker || tree || sha256;
    const JournalItem item = JournalItem::at(
        url, files, content ? JournalItem::Access::content : JournalItem::Access::status);
    if (!item.exists()) return false;
    const storage::FileStatus& status = existingNoLink(item);
    if (marker) return status.isDirectory() && item.marker() == marker;
    if (tree) return status.isDirectory() && tree->check(item, false);
    if (sha256) return status.isRegular() && item.digest() == *sha256;
    return generation && storage::FileIdentity::of(status) == *generation;
}

storage::FileStatus JournalIdentity::attributes(const fs::path& url, storage::FileSystem& files) {
    return existingNoLink(JournalItem::at(url, files, JournalItem::Access::status));
}

std::string JournalIdentity::hex(std::span<const std::uint8_t, 32> digest) {
    return storage::ContentHash::hex(digest.data(), digest.size());
}

bool JournalIdentity::sameItem(const fs::path& a, const fs::path& b, storage::FileSystem& files) {
    const fs::path left(storage::PathAlias::canonical(a));
    const fs::path right(storage::PathAlias::canonical(b));
    if (left.parent_path().native() != right.parent_path().native()) return false;
    if (!base::equalIgnoringCaseAndNormalization(left.filename().native(),
                                                 right.filename().native())) {
        return false;
    }
    try {
        const JournalItem first = JournalItem::at(a, files, JournalItem::Access::status);
        const JournalItem second = JournalItem::at(b, files, JournalItem::Access::status);
        if (!first.exists() || !second.exists()) return false;
        return storage::FileIdentity::of(first.status()) ==
               storage::FileIdentity::of(second.status());
    } catch (const JournalError&) {
        return false;
    }
}

}  // namespace velto::core
