#include "VeltoCore/Journal/JournalTreeManifest.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::core {

namespace {

std::string_view parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Calls `visit` with each "/"-separated component of a non-empty path; stops at the first
// component for which it returns false and answers false.
template <class F>
bool everyComponent(std::string_view path, F&& visit) {
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!visit(piece)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool isValidRelative(std::string_view path) {
    return path.empty() || everyComponent(path, [](std::string_view piece) {
               return storage::RelativePath::isValidComponent(piece);
           });
}

}  // namespace

void JournalTreeManifest::validateShape(const std::vector<Entry>& entries) {
    if (entries.empty()) throw JournalError::invalidRecord("tree manifest without entries");
    const Entry& root = entries.front();
    if (!root.path.empty() || root.sha256) {
        throw JournalError::invalidRecord("tree manifest does not begin with its root");
    }
    // Paths are compared byte for byte: two spellings of one name are two entries on disk.
    std::unordered_set<std::string_view> folders;
    for (const Entry& entry : entries) {
        if (!entry.sha256) folders.insert(entry.path);
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (!isValidRelative(entry.path)) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest path \"{}\" is not a relative path", entry.path));
        }
        if (!seen.insert(entry.path).second) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest lists \"{}\" twice", entry.path));
        }
        if (!folders.contains(parentOf(entry.path))) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest lists \"{}\" without its folder", entry.path));
        }
        if (entry.sha256 && !storage::ContentHash::isDigest(*entry.sha256)) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" has a malformed digest", entry.path));
        }
    }
}

void JournalTreeManifest::validate() const {
    validateShape(entries);
    for (const Entry& entry : entries) {
        // The marker belongs to a finished copy, not to its content: a manifest that listed
        // it could not be matched by the copy it describes.
        if (!entry.path.empty() && !everyComponent(entry.path, [](std::string_view piece) {
                return piece != completeMarkerName;
            })) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest lists the completion marker in \"{}\"", entry.path));
        }
        if (entry.permissions > 0777) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" has permissions beyond 0777", entry.path));
        }
    }
}

std::string JournalTreeManifest::markerData() const {
    return PlanJson::encode(*this);
}

void JournalTreeManifest::encode(base::JsonWriter& writer) const {
    encode(writer, entries);
}

JournalTreeManifest JournalTreeManifest::decode(const PlanJsonValue& value) {
    return JournalTreeManifest{decodeEntries(value)};
}

void JournalTreeManifest::encode(base::JsonWriter& writer, const std::vector<Entry>& entries) {
    writer.beginObject();
    writer.key("entries");
    writer.beginArray();
    for (const Entry& entry : entries) {
        writer.beginObject();
        writer.key("path");
        writer.string(entry.path);
        writer.key("permissions");
        writer.number(entry.permissions);
        if (entry.sha256) {
            writer.key("sha256");
            writer.string(*entry.sha256);
        }
        writer.key("size");
        writer.number(entry.size);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

std::vector<JournalTreeManifest::Entry> JournalTreeManifest::decodeEntries(
    const PlanJsonValue& value) {
    return value.required("entries").list([](const PlanJsonValue& element) {
        Entry entry;
        entry.path = element.required("path").string();
        entry.size = element.required("size").int64();
        if (auto sha256 = element.optional("sha256")) entry.sha256 = sha256->string();
        entry.permissions = element.required("permissions").uint16();
        return entry;
    });
}

}  // namespace velto::core

std::size_t std::hash<velto::core::JournalTreeManifest::Entry>::operator()(
    const velto::core::JournalTreeManifest::Entry& entry) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, entry.path);
    velto::core::hashInto(seed, entry.size);
    velto::core::hashInto(seed, entry.sha256);
    velto::core::hashInto(seed, entry.permissions);
    return seed;
}

std::size_t std::hash<velto::core::JournalTreeManifest>::operator()(
    const velto::core::JournalTreeManifest& manifest) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, manifest.entries);
    return seed;
}
