// The path-reference snapshot a move must carry along, read strictly as its format defines
// it (a file that is not one stops the move before anything has moved) and written back with
// only the keys the format defines. Fix-up tickets are carried by the ticket's own codec.

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

using base::JsonNode;
using base::JsonObject;

constexpr base::JsonWriteOptions kIndexWrite{
    .pretty = true, .sortedKeys = true, .escapeSlashes = true};

std::string encoded(const JsonNode& node) {
    std::string text = base::JsonWriter::write(node, kIndexWrite);
    text.push_back('\n');
    return text;
}

// Readers of one value: each checks the value's type and answers the value as it was read
// (numbers keep their text).
JsonNode text(const PlanJsonValue& value) {
    return JsonNode(value.string());
}
JsonNode integer(const PlanJsonValue& value) {
    (void)value.int64();
    return value.node();
}
JsonNode flag(const PlanJsonValue& value) {
    return JsonNode(value.boolean());
}
template <class Read>
auto listOf(Read read) {
    return [read](const PlanJsonValue& value) {
        return JsonNode(value.list([&](const PlanJsonValue& element) { return read(element); }));
    };
}

template <class Read>
auto tableOf(Read read) {
    return [read](const PlanJsonValue& value) {
        std::vector<base::JsonMember> members;
        for (const base::JsonMember& member : value.object()) {
            const PlanJsonValue entry(member.value, value, member.key);
            members.push_back({member.key, read(entry)});
        }
        return JsonNode(JsonObject::fromMembers(std::move(members)));
    };
}

// An object of known keys: what is read through it is all that is kept.
class Record {
public:
    explicit Record(const PlanJsonValue& value) : value_(value) { (void)value.object(); }

    template <class Read>
    Record& required(std::string_view key, Read read) {
        const PlanJsonValue member = value_.required(key);
        out_.set(std::string(key), read(member));
        return *this;
    }
    // A missing or null member is left out.
    template <class Read>
    Record& optional(std::string_view key, Read read) {
        if (const auto member = value_.optional(key)) out_.set(std::string(key), read(*member));
        return *this;
    }

    JsonNode take() { return JsonNode(std::move(out_)); }

private:
    const PlanJsonValue& value_;
    JsonObject out_;
};

constexpr std::array<std::string_view, 6> kReferenceStyles{
    "absolute", "home", "fileURL", "libraryRelative", "fileRelative", "variable"};

JsonNode referenceStyle(const PlanJsonValue& value) {
    (void)value.oneOf(kReferenceStyles, "Style");
    return value.node();
}

JsonNode reference(const PlanJsonValue& value) {
    return Record(value)
        .required("offset", integer)
        .required("length", integer)
        .required("line", integer)
        .required("text", text)
        .required("style", referenceStyle)
        .required("escaped", flag)
        .required("decomposed", flag)
        .required("privatePrefix", flag)
        .optional("variable", text)
        .optional("targetUUID", text)
        .required("targetPath", text)
        .take();
}

JsonNode unresolved(const PlanJsonValue& value) {
    return Record(value)
        .required("line", integer)
        .required("text", text)
        .required("context", text)
        .required("reason", text)
        .take();
}

JsonNode referenceFile(const PlanJsonValue& value) {
    return Record(value)
        .required("path", text)
        .required("owner", text)
        .required("basePath", text)
        .required("fingerprint", text)
        .required("hash", text)
        .required("references", listOf(reference))
        .required("unresolved", listOf(unresolved))
        .take();
}

JsonNode target(const PlanJsonValue& value) {
    return Record(value)
        .required("path", text)
        .required("present", flag)
        .required("aliases", listOf(text))
        .optional("relativeAliases", listOf(text))
        .take();
}

JsonNode snapshot(const PlanJsonValue& value) {
    return Record(value)
        .required("version", integer)
        .required("root", text)
        .required("variables", tableOf(text))
        .required("targets", tableOf(target))
        .required("files", tableOf(referenceFile))
        .take();
}

JsonNode decoded(std::string_view bytes, JsonNode (*read)(const PlanJsonValue&)) {
    const JsonNode document = base::JsonReader::parse(bytes);
    return read(PlanJsonValue(document));
}

}  // namespace

std::string LibraryPathMapping::references(std::string_view bytes) const {
    JsonNode document = decoded(bytes, snapshot);
    JsonObject& object = document.asObject();

    JsonNode& rootNode = *object.find("root");
    const std::string oldRoot = rootNode.asString();
    rootNode = JsonNode(string(oldRoot));

    JsonObject& variables = object.find("variables")->asObject();
    for (std::size_t i = 0; i < variables.size(); ++i)
        variables.valueAt(i) = JsonNode(string(variables.valueAt(i).asString()));

    const std::string rootPrefix = oldRoot + "/";
    JsonObject& targets = object.find("targets")->asObject();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        JsonObject& entry = targets.valueAt(i).asObject();
        JsonNode& aliases = *entry.find("aliases");
        std::vector<std::string> relative;
        if (const JsonNode* known = entry.find("relativeAliases")) relative = texts(*known);
        for (const std::string& alias : texts(aliases)) {
            if (alias.starts_with(rootPrefix)) relative.push_back(alias.substr(rootPrefix.size()));
        }
        entry.set("relativeAliases", sortedUnique(std::move(relative)));

        JsonNode& pathNode = *entry.find("path");
        const std::string oldPath = pathNode.asString();
        std::string newPath = string(oldPath);
        if (newPath != oldPath) {
            const std::vector<std::string> known = texts(aliases);
            if (std::ranges::find(known, oldPath) == known.end())
                aliases.asArray().emplace_back(oldPath);
        }
        pathNode = JsonNode(std::move(newPath));
    }

    JsonNode& filesNode = *object.find("files");
    std::vector<base::JsonMember> files;
    // For each new key: where its entry stands and the key it had before.
    std::unordered_map<std::string, std::pair<std::size_t, std::string>> seen;
    for (const base::JsonMember& member : filesNode.asObject()) {
        JsonNode entry = member.value;
        JsonObject& fields = entry.asObject();
        std::string key = string(fields.find("path")->asString());
        fields.set("path", JsonNode(key));
        for (JsonNode& reference : fields.find("references")->asArray()) {
            JsonObject& literal = reference.asObject();
            if (literal.contains("targetUUID")) continue;
            JsonNode& where = *literal.find("targetPath");
            where = JsonNode(string(where.asString()));
        }
        if (auto found = seen.find(key); found != seen.end()) {
            const JsonNode& kept = files[found->second.first].value;
            if (base::JsonWriter::write(kept, kIndexWrite) ==
                base::JsonWriter::write(entry, kIndexWrite))
                continue;
            std::vector<std::string> originals{found->second.second, member.key};
            std::ranges::sort(originals);
            throw Collision(std::move(key), std::move(originals));
        }
        seen.emplace(key, std::make_pair(files.size(), member.key));
        files.push_back({std::move(key), std::move(entry)});
    }
    filesNode = JsonNode(JsonObject::fromMembers(std::move(files)));
    return encoded(document);
}

std::vector<std::string> LibraryPathMapping::texts(const JsonNode& list) {
    std::vector<std::string> out;
    for (const JsonNode& element : list.asArray())
        out.push_back(element.asString());
    return out;
}

JsonNode LibraryPathMapping::sortedUnique(std::vector<std::string> values) {
    std::ranges::sort(values);
    const auto repeated = std::ranges::unique(values);
    values.erase(repeated.begin(), repeated.end());
    JsonNode::Array out;
    out.reserve(values.size());
    for (std::string& value : values)
        out.emplace_back(std::move(value));
    return JsonNode(std::move(out));
}

}  // namespace velto::core
