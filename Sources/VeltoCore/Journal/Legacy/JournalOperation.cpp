#include "VeltoCore/Journal/Legacy/JournalOperation.hpp"

#include <array>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 10> kOperationKindNames = {
    "move",  "mkdir",   "rmdir",  "write",    "marker",
    "trash", "restore", "origin", "copyTree", "removeTree"};

// The location of a path written with or without a folder's trailing "/".
std::filesystem::path location(std::string_view text) {
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return std::filesystem::path(text);
}

}  // namespace

std::string_view JournalOperation::rawValue(Kind kind) {
    return kOperationKindNames[static_cast<std::size_t>(kind)];
}

std::optional<JournalOperation::Kind> JournalOperation::kindFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kOperationKindNames.size(); ++i) {
        if (kOperationKindNames[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

JournalOperation::Kind JournalOperation::decodeKind(const PlanJsonValue& value) {
    return static_cast<Kind>(value.oneOf(kOperationKindNames, "Kind"));
}

StepEffect JournalOperation::effect() const {
    switch (op) {
        case Kind::move:
        case Kind::restore:
            if (!to) throw JournalError::invalidRecord("move without a destination");
            return StepEffect{StepEffect::Moved{location(path), location(*to)}};
        case Kind::mkdir:
        case Kind::rmdir:
            return StepEffect{StepEffect::DirectoryChanged{location(path)}};
        case Kind::write:
        case Kind::marker:
        case Kind::origin: {
            std::optional<std::string> sha256;
            if (content) sha256 = content->sha256;
            return StepEffect{StepEffect::Wrote{location(path), std::move(sha256)}};
        }
        case Kind::trash:
        case Kind::removeTree:
            return StepEffect{StepEffect::Removed{location(path)}};
        case Kind::copyTree:
            if (!to) throw JournalError::invalidRecord("tree copy without a destination");
            return StepEffect{StepEffect::CopiedTree{location(*to)}};
    }
    throw JournalError::invalidRecord("operation of unknown kind");
}

void JournalOperation::encode(base::JsonWriter& writer) const {
    // In key order, the order of the file: the writer then has nothing to reorder.
    writer.beginObject();
    if (completeMarker) {
        writer.key("completeMarker");
        writer.boolean(*completeMarker);
    }
    if (content) {
        writer.key("content");
        content->encode(writer);
    }
    if (identity) {
        writer.key("identity");
        identity->encode(writer);
    }
    if (manifest) {
        writer.key("manifest");
        manifest->encode(writer);
    }
    writer.key("op");
    writer.string(rawValue(op));
    writer.key("path");
    PlanJson::writeFileUrl(writer, path);
    if (permissions) {
        writer.key("permissions");
        writer.number(*permissions);
    }
    if (previous) {
        writer.key("previous");
        previous->encodeDigest(writer);
    }
    if (to) {
        writer.key("to");
        PlanJson::writeFileUrl(writer, *to);
    }
    if (trashURL) {
        writer.key("trashURL");
        PlanJson::writeFileUrl(writer, *trashURL);
    }
    writer.endObject();
}

JournalOperation JournalOperation::decode(const PlanJsonValue& value) {
    JournalOperation operation;
    operation.op = decodeKind(value.required("op"));
    operation.path = value.required("path").filePathAsWritten();
    if (auto to = value.optional("to")) operation.to = to->filePathAsWritten();
    if (auto identity = value.optional("identity")) {
        operation.identity = JournalIdentity::decode(*identity);
    }
    if (auto content = value.optional("content")) {
        operation.content = JournalContent::decode(*content);
    }
    if (auto previous = value.optional("previous")) {
        operation.previous = JournalContent::decodeDigest(*previous);
    }
    if (auto trashURL = value.optional("trashURL")) {
        operation.trashURL = trashURL->filePathAsWritten();
    }
    if (auto permissions = value.optional("permissions")) {
        operation.permissions = permissions->uint16();
    }
    if (auto manifest = value.optional("manifest")) {
        operation.manifest = JournalTreeManifest::decode(*manifest);
    }
    if (auto marker = value.optional("completeMarker")) {
        operation.completeMarker = marker->boolean();
    }
    return operation;
}

}  // namespace velto::core
