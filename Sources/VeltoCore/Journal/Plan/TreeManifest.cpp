#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Journal/Plan/StepContent.hpp"
#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::core {

namespace {

std::string_view parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool isValidRelative(std::string_view path) {
    if (path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view piece = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!storage::RelativePath::isValidComponent(piece)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

void TreeManifest::validate() const {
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
        if (entry.size < 0) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" has a negative size", entry.path));
        }
        if (!entry.sha256 ? entry.size != 0 : !StepContent::isDigest(*entry.sha256)) {
            throw JournalError::invalidRecord(
                fmt::format("tree manifest entry \"{}\" is malformed", entry.path));
        }
    }
}

std::string TreeManifest::markerData() const {
    return PlanJson::encode(*this);
}

void TreeManifest::encode(base::JsonWriter& writer) const {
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

TreeManifest TreeManifest::decode(const PlanJsonValue& value) {
    TreeManifest manifest;
    manifest.entries = value.required("entries").list([](const PlanJsonValue& element) {
        Entry entry;
        entry.path = element.required("path").string();
        entry.size = element.required("size").int64();
        if (auto sha256 = element.optional("sha256")) entry.sha256 = sha256->string();
        entry.permissions = element.required("permissions").uint16();
        return entry;
    });
    return manifest;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::TreeManifest::Entry>::operator()(
    const velto::core::TreeManifest::Entry& entry) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, entry.path);
    velto::core::hashInto(seed, entry.size);
    velto::core::hashInto(seed, entry.sha256);
    velto::core::hashInto(seed, entry.permissions);
    return seed;
}

std::size_t std::hash<velto::core::TreeManifest>::operator()(
    const velto::core::TreeManifest& manifest) const {
    std::size_t seed = 0;
    velto::core::hashInto(seed, manifest.entries);
    return seed;
}
