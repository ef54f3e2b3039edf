#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// The number of characters of a name, and whether one of them is white space.
std::pair<std::int32_t, bool> characters(std::string_view name) {
    std::int32_t count = 0;
    bool space = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        ++count;
        if (c >= 0 && u_isUWhiteSpace(c)) space = true;
    }
    return {count, space};
}

}  // namespace

void PathReferenceIndex::validateRules(const PathVariables& rules) const {
    for (const auto& [name, path] : rules) {
        const auto [count, space] = characters(name);
        const bool validName =
            name.starts_with('$') && name.find('/') == std::string::npos && !space && count >= 2;
        if (!validName || !path.starts_with('/')) throw JournalError::invalidRecord();
        const std::string folder = canonical(fs::path(path));
        const std::string& root = snapshot_.root;
        if (folder != root && !(folder.starts_with(root + "/")))
            throw JournalError::invalidRecord();
    }
}

void PathReferenceIndex::applyRules(const PathVariables& rules) {
    validateRules(rules);
    PathVariables variables;
    for (const auto& [name, path] : rules)
        variables[name] = canonical(fs::path(path));
    if (variables == snapshot_.variables) return;
    snapshot_.variables = std::move(variables);
    // Documents are re-read with the new variables; a document whose content is unchanged
    // keeps the former resolution of every literal not written with a variable.
    reparsing = std::move(snapshot_.files);
    snapshot_.files.clear();
    reverse_.clear();
    built = false;
    dirty = true;
    rebuildLookup();
}

void PathReferenceIndex::setAside(const fs::path& damaged) {
    const storage::AtomicFile files(environment_);
    fs::path aside = damaged;
    aside += ".corrupt";
    try {
        if (storage::FileIdentity::exists(*environment_.fileSystem, aside))
            files.remove(aside, storage::Durability::barrier);
        files.rename(damaged, aside);
    } catch (const storage::StorageError& error) {
        throwCoreError(error, damaged);
    }
}

void PathReferenceIndex::readRules() {
    const fs::path location = rulesURL();
    StorageFiles::requireNoSymlinks(*environment_.fileSystem, location);
    if (!storage::FileIdentity::exists(*environment_.fileSystem, location)) return;
    const std::optional<std::string> bytes = storage_.read(location);
    if (!bytes) return;
    PathVariables rules;
    try {
        const base::JsonNode node = base::JsonReader::parse(*bytes);
        const base::JsonObject* object = node.ifObject();
        if (object == nullptr) throw JournalError::invalidRecord();
        for (const base::JsonMember& member : *object) {
            const std::string* value = member.value.ifString();
            if (value == nullptr) throw JournalError::invalidRecord();
            rules[member.key] = *value;
        }
        validateRules(rules);
    } catch (const std::exception& error) {
        // A damaged file would stop every later load; it is kept aside for the user and the
        // variables in force stay.
        record(error);
        setAside(location);
        return;
    }
    applyRules(rules);
}

void PathReferenceIndex::writeRules(const PathVariables& rules) {
    validateRules(rules);
    const fs::path location = rulesURL();
    StorageFiles::requireNoSymlinks(*environment_.fileSystem, location);
    base::JsonObject object;
    for (const auto& [name, path] : rules)
        object.set(name, base::JsonNode(canonical(fs::path(path))));
    const std::string bytes = base::JsonWriter::write(
        base::JsonNode(std::move(object)),
        base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = false});
    try {
        storage::Writability::check(*environment_.fileSystem, location);
        storage::Directories(environment_).create(location.parent_path());
        storage::AtomicFile(environment_)
            .write(bytes, location, storage::Durability::full,
                   storage::CreationMode::privateFile());
    } catch (const storage::StorageError& error) {
        throwCoreError(error, location);
    }
    readRules();
}

}  // namespace velto::core
