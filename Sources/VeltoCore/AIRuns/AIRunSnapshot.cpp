#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "VeltoBase/Json/JsonNumber.hpp"
#include "VeltoCore/Records/DecodingError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKindTexts{"directory", "file", "symbolicLink", "other"};

using Kind = AIRunSnapshot::Entry::Kind;

// A JSON number as a double; a number beyond a double's range fits no field.
double numberOf(const PlanJsonValue& value) {
    const base::JsonNumber* number = value.node().ifNumber();
    if (number == nullptr)
        value.fail(DecodingError::Kind::typeMismatch, "Expected to decode Double.");
    const double result = number->toDouble();
    if (!std::isfinite(result)) {
        value.fail(DecodingError::Kind::dataCorrupted,
                   fmt::format("Parsed JSON number <{}> does not fit in Double.", number->text()));
    }
    return result;
}

void writeUrls(base::JsonWriter& writer, const std::vector<fs::path>& urls) {
    writer.beginArray();
    for (const fs::path& url : urls)
        PlanJson::writeFileUrl(writer, url);
    writer.endArray();
}

// The parent folder of a location, standardised and folded, as text.
std::string foldedParent(const fs::path& url, const storage::PathAliasTable& table) {
    const fs::path standardized(storage::PathAlias::standardized(url));
    return storage::PathAlias::fold(storage::PathAlias::standardized(standardized.parent_path()),
                                    table);
}

}  // namespace

std::string_view AIRunSnapshot::Entry::kindText(Kind kind) {
    return kKindTexts[static_cast<std::size_t>(kind)];
}

std::optional<AIRunSnapshot::Entry::Kind> AIRunSnapshot::Entry::kindNamed(std::string_view text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
        if (kKindTexts[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

bool AIRunSnapshot::Entry::sameContent(const Entry& other) const {
    if (kind != other.kind) return false;
    if (permissions != other.permissions) return false;
    if (kind != Kind::directory && size != other.size) return false;
    if (kind == Kind::file && (!hash || !other.hash)) {
        return modified == other.modified && identity == other.identity;
    }
    return hash == other.hash;
}

bool AIRunSnapshot::Entry::sameStat(const Entry& other) const {
    if (!changed || !other.changed) return false;
    return kind == other.kind && size == other.size && modified == other.modified &&
           *changed == *other.changed && identity == other.identity &&
           permissions == other.permissions;
}

void AIRunSnapshot::Entry::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("path");
    PlanJson::writeFileUrl(writer, path);
    writer.key("kind");
    writer.string(kindText(kind));
    writer.key("size");
    writer.number(size);
    writer.key("modified");
    writer.number(modified);
    writer.key("identity");
    writer.string(identity);
    if (hash) {
        writer.key("hash");
        writer.string(*hash);
    }
    writer.key("permissions");
    writer.number(permissions);
    if (clone) {
        writer.key("clone");
        writer.string(*clone);
    }
    if (changed) {
        writer.key("changed");
        writer.number(*changed);
    }
    writer.endObject();
}

AIRunSnapshot::Entry AIRunSnapshot::Entry::decode(const PlanJsonValue& value) {
    Entry entry;
    entry.path = value.required("path").fileUrlAsWritten();
    entry.kind = static_cast<Kind>(value.required("kind").oneOf(kKindTexts, "Kind"));
    entry.size = value.required("size").int64();
    entry.modified = numberOf(value.required("modified"));
    entry.identity = value.required("identity").string();
    if (auto hash = value.optional("hash")) entry.hash = hash->string();
    entry.permissions = value.required("permissions").uint16();
    if (auto clone = value.optional("clone")) entry.clone = clone->string();
    if (auto changed = value.optional("changed")) entry.changed = numberOf(*changed);
    return entry;
}

std::vector<fs::path> AIRunSnapshot::internalRoots() const {
    return internalRoots(storage::PathAliasTable::platform());
}

std::vector<fs::path> AIRunSnapshot::internalRoots(const storage::PathAliasTable& table) const {
    std::vector<fs::path> kept;
    if (roots.size() < 2) return kept;
    fs::path store(storage::PathAlias::standardized(directory));
    for (int level = 0; level < 3; ++level)
        store = store.parent_path();
    const std::string storeText =
        storage::PathAlias::fold(storage::PathAlias::standardized(store), table);
    for (std::size_t i = 1; i < roots.size(); ++i) {
        if (foldedParent(roots[i], table) == storeText) kept.push_back(roots[i]);
    }
    return kept;
}

void AIRunSnapshot::encode(base::JsonWriter& writer, AIRunDateForm dates) const {
    writer.beginObject();
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("library");
    PlanJson::writeFileUrl(writer, library);
    writer.key("bubble");
    PlanJson::writeUuid(writer, bubble);
    writer.key("directory");
    PlanJson::writeFileUrl(writer, directory);
    writer.key("temporaryDirectory");
    PlanJson::writeFileUrl(writer, temporaryDirectory);
    writer.key("createdAt");
    if (dates == AIRunDateForm::record) {
        PlanJson::writeTime(writer, createdAt);
    } else {
        PlanJson::writeReferenceDate(writer, createdAt);
    }
    writer.key("roots");
    writeUrls(writer, roots);
    writer.key("entries");
    PlanJson::writeList(writer, entries);
    writer.key("elapsed");
    writer.number(elapsed);
    writer.endObject();
}

AIRunSnapshot AIRunSnapshot::decode(const PlanJsonValue& value, AIRunDateForm dates) {
    AIRunSnapshot snapshot;
    snapshot.id = value.required("id").uuid();
    snapshot.library = value.required("library").fileUrlAsWritten();
    snapshot.bubble = value.required("bubble").uuid();
    snapshot.directory = value.required("directory").fileUrlAsWritten();
    snapshot.temporaryDirectory = value.required("temporaryDirectory").fileUrlAsWritten();
    const PlanJsonValue created = value.required("createdAt");
    snapshot.createdAt = dates == AIRunDateForm::record ? created.time() : created.referenceDate();
    snapshot.roots = value.required("roots").list(
        [](const PlanJsonValue& element) { return element.fileUrlAsWritten(); });
    snapshot.entries = value.required("entries").listOf<Entry>();
    snapshot.elapsed = numberOf(value.required("elapsed"));
    return snapshot;
}

std::string AIRunSnapshot::manifestJson() const {
    base::JsonWriter writer(PlanJson::writeOptions());
    encode(writer, AIRunDateForm::manifest);
    return writer.take();
}

AIRunSnapshot AIRunSnapshot::fromManifest(std::string_view text) {
    const base::JsonNode node = PlanJson::parse(text);
    return decode(PlanJsonValue(node), AIRunDateForm::manifest);
}

}  // namespace velto::core
