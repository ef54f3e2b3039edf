#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = PathReferenceLimits::kMaximumBytes;

}  // namespace

bool PathReferenceIndex::standsAt(const PathReference& reference, std::string_view data) {
    return reference.offset >= 0 && reference.length >= 1 &&
           static_cast<std::uint64_t>(reference.offset) +
                   static_cast<std::uint64_t>(reference.length) <=
               data.size() &&
           data.substr(static_cast<std::size_t>(reference.offset),
                       static_cast<std::size_t>(reference.length)) == reference.text;
}

std::optional<PathReferenceRewrite> PathReferenceIndex::rewrite(const fs::path& url) {
    storage::FileSystem& files = *environment_.fileSystem;
    const std::string key = canonical(url);
    if (!eligibleKey(key)) return std::nullopt;
    for (int attempt = 1;; ++attempt) {
        // Resolved on every attempt: the name on disk may have been replaced meanwhile.
        const std::string disk = diskSpelling(key);
        StorageFiles::requireNoSymlinks(files, disk);
        const std::optional<std::string> read = readDocument(disk, url);
        if (!read || read->size() > kLimit || !base::isValidUtf8(*read)) return std::nullopt;
        const std::string& data = *read;
        const std::string hash = storage::ContentHash::sha256(data);

        auto entry = snapshot_.files.find(key);
        if (entry == snapshot_.files.end() || entry->second.hash != hash) {
            readKey(key, true, std::nullopt, disk);
            entry = snapshot_.files.find(key);
        }
        if (entry == snapshot_.files.end()) return std::nullopt;
        const PathReferenceFile& file = entry->second;
        // Changed between the two reads: whatever was decided on the first bytes is void.
        if (file.hash != hash) throw JournalError::conflict(url);

        PathReferenceRewrite result;
        result.original = data;
        result.owner = file.owner;
        result.unresolved.reserve(file.unresolved.size());
        for (const PathReferenceFile::Unresolved& unresolved : file.unresolved)
            result.unresolved.push_back(unresolved.context);

        if (std::ranges::all_of(file.references,
                                [&](const PathReference& r) { return standsAt(r, data); })) {
            result.rewritten = data;
            // From the last to the first, so that the offsets still to come stay valid.
            for (auto r = file.references.rbegin(); r != file.references.rend(); ++r) {
                const std::optional<std::string> text = parser_->replacement(*r, key);
                if (text && *text != r->text) {
                    result.rewritten.replace(static_cast<std::size_t>(r->offset),
                                             static_cast<std::size_t>(r->length), *text);
                }
            }
            return result;
        }
        if (attempt == 2) throw RewriteError::inconsistentReference(url);
        // The entry matches the bytes by hash yet not by position: it was written wrong, so
        // it is dropped and the document parsed afresh.
        replaceFile(std::nullopt, key);
        readKey(key, true, std::nullopt, disk);
    }
}

void PathReferenceIndex::rememberAliasWrites(const std::vector<PathReference>& references,
                                             const std::vector<PathReference>& previous,
                                             const std::string& file) {
    using Same = std::tuple<std::string_view, std::optional<std::string_view>, std::string_view>;
    const auto same = [](const PathReference& r) {
        return Same(r.text,
                    r.targetUUID ? std::optional<std::string_view>(*r.targetUUID) : std::nullopt,
                    r.targetPath);
    };
    // Literals that were there before are interchangeable by these three fields: a count
    // each is all that matching them takes.
    std::map<Same, std::size_t> remaining;
    for (const PathReference& r : previous)
        ++remaining[same(r)];
    for (const PathReference& r : references) {
        if (auto found = remaining.find(same(r)); found != remaining.end() && found->second > 0) {
            --found->second;
            continue;
        }
        if (!r.targetUUID) continue;
        const std::optional<std::string> text = parser_->replacement(r, file);
        if (text && *text != r.text) aliasWrites[file].insert(*r.targetUUID);
    }
}

void PathReferenceIndex::reparse(const fs::path& url) {
    storage::FileSystem& files = *environment_.fileSystem;
    const std::string key = canonical(url);
    std::optional<PathReferenceFile> existing;
    if (auto found = snapshot_.files.find(key); found != snapshot_.files.end())
        existing = found->second;
    std::optional<std::string> base;
    if (existing) {
        const std::string disk = diskSpelling(key);
        if (storage::FileIdentity::exists(files, disk)) {
            StorageFiles::requireNoSymlinks(files, disk);
            const std::optional<std::string> data = readDocument(disk, url);
            if (data && data->size() <= kLimit &&
                storage::ContentHash::sha256(*data) == existing->hash)
                base = existing->basePath;
        }
        replaceFile(std::nullopt, key);
    }
    try {
        readKey(key, true, base, std::nullopt);
    } catch (...) {
        if (existing) replaceFile(std::move(existing), key);
        throw;
    }
    aliasWrites.erase(key);
}

}  // namespace velto::core
