#include "VeltoCore/Identity/IdentityRelocationGuards.hpp"

#include <utility>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr base::JsonWriteOptions kKeyWrite{
    .pretty = false, .sortedKeys = true, .escapeSlashes = false};
constexpr base::JsonWriteOptions kRecordWrite{
    .pretty = false, .sortedKeys = true, .escapeSlashes = true};

}  // namespace

IdentityRelocationGuards::IdentityRelocationGuards(std::span<const IdentityRelocation::Edit> edits,
                                                   const fs::path& root,
                                                   storage::FileSystem& fileSystem) {
    for (const IdentityRelocation::Edit& edit : edits) {
        if (edit.removes()) continue;
        const Replacement replacement{storage::ContentHash::sha256(edit.data),
                                      static_cast<std::int64_t>(edit.data.size())};
        if (!ambiguous_.contains(edit.before)) {
            const auto [known, added] = hashes_.emplace(edit.before, replacement);
            if (!added && known->second.hash != replacement.hash) {
                hashes_.erase(known);
                ambiguous_.insert(edit.before);
            }
        }
        const fs::path file = edit.file(root, fileSystem);
        const storage::FileStatus status = StorageFiles::attributes(fileSystem, file);
        generations_.insert_or_assign(key(storage::FileIdentity::of(status)), replacement);
    }
}

std::string IdentityRelocationGuards::key(const storage::FileIdentity& identity) {
    return key(base::JsonReader::parse(identity.encode()));
}

std::string IdentityRelocationGuards::key(const base::JsonNode& generation) {
    return base::JsonWriter::write(generation, kKeyWrite);
}

std::string IdentityRelocationGuards::rewrite(std::string_view bytes) const {
    const base::JsonNode document = base::JsonReader::parse(bytes);
    bool changed = false;
    const base::JsonNode guarded = transform(document, changed);
    if (!changed) return std::string(bytes);
    return base::JsonWriter::write(guarded, kRecordWrite);
}

base::JsonNode IdentityRelocationGuards::transform(const base::JsonNode& node,
                                                   bool& changed) const {
    if (const auto* elements = node.ifArray()) {
        base::JsonNode::Array out;
        out.reserve(elements->size());
        for (const base::JsonNode& element : *elements)
            out.push_back(transform(element, changed));
        return base::JsonNode(std::move(out));
    }
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) return node;

    base::JsonObject out = *object;
    if (!out.contains("bytes") && !out.contains("blob")) {
        const base::JsonNode* sha256 = out.find("sha256");
        const std::string* hash = sha256 != nullptr ? sha256->ifString() : nullptr;
        if (hash != nullptr && ambiguous_.contains(*hash)) {
            // The record cannot say which of the files it meant.
            throw JournalError::invalidRecord("an expectation of the content " + *hash +
                                              ", which two files leave differently");
        }
        if (hash != nullptr) {
            if (auto found = hashes_.find(*hash); found != hashes_.end()) {
                const Replacement replacement = found->second;
                out.set("sha256", base::JsonNode(replacement.hash));
                if (out.contains("size")) out.set("size", base::JsonNode(replacement.size));
                changed = true;
            }
        }
    }
    // A generation that is no object was not written by the journal and names no file.
    if (const base::JsonNode* generation = out.find("generation");
        generation != nullptr && generation->ifObject() != nullptr) {
        if (auto found = generations_.find(key(*generation)); found != generations_.end()) {
            const std::string hash = found->second.hash;
            out.erase("generation");
            out.set("sha256", base::JsonNode(hash));
            changed = true;
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out.valueAt(i) = transform(out.valueAt(i), changed);
    return base::JsonNode(std::move(out));
}

}  // namespace velto::core
