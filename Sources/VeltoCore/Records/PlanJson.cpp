#include "VeltoCore/Records/PlanJson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "VeltoBase/Json/Base64.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"

namespace velto::core {

namespace {

const char* kindText(base::JsonKind kind) {
    switch (kind) {
        case base::JsonKind::boolean:
            return "a boolean";
        case base::JsonKind::number:
            return "a number";
        case base::JsonKind::string:
            return "a string";
        case base::JsonKind::array:
            return "an array";
        case base::JsonKind::object:
            return "a dictionary";
        case base::JsonKind::null:
            return "null";
    }
    return "?";
}

// Plans are small records; anything deeper than this is not one.
constexpr std::size_t kMaxDepth = 256;

}  // namespace

std::vector<std::string> PlanJsonValue::codingPath() const {
    std::vector<std::string> path;
    for (const PlanJsonValue* value = this; value->parent_ != nullptr; value = value->parent_) {
        if (value->index_ != SIZE_MAX) {
            path.push_back(std::to_string(value->index_));
        } else {
            path.emplace_back(value->key_);
        }
    }
    std::reverse(path.begin(), path.end());
    return path;
}

void PlanJsonValue::fail(DecodingError::Kind kind, std::string description) const {
    throw DecodingError(kind, codingPath(), std::move(description));
}

void PlanJsonValue::mismatch(const char* expected) const {
    if (node_->isNull()) {
        fail(DecodingError::Kind::valueNotFound,
             fmt::format("Expected {} value but found null instead.", expected));
    }
    fail(DecodingError::Kind::typeMismatch,
         fmt::format("Expected to decode {} but found {} instead.", expected,
                     kindText(node_->kind())));
}

const base::JsonObject& PlanJsonValue::object() const {
    if (const base::JsonObject* object = node_->ifObject()) return *object;
    mismatch("Dictionary");
}

const base::JsonNode::Array& PlanJsonValue::array() const {
    if (const base::JsonNode::Array* array = node_->ifArray()) return *array;
    mismatch("Array");
}

const std::string& PlanJsonValue::string() const {
    if (const std::string* text = node_->ifString()) return *text;
    mismatch("String");
}

bool PlanJsonValue::boolean() const {
    if (const bool* value = node_->ifBoolean()) return *value;
    mismatch("Bool");
}

std::int64_t PlanJsonValue::int64() const {
    const base::JsonNumber* number = node_->ifNumber();
    if (number == nullptr) mismatch("Int64");
    if (auto value = number->toInt64()) return *value;
    fail(DecodingError::Kind::dataCorrupted,
         fmt::format("Parsed JSON number <{}> does not fit in Int64.", number->text()));
}

std::uint64_t PlanJsonValue::uint64() const {
    const base::JsonNumber* number = node_->ifNumber();
    if (number == nullptr) mismatch("UInt64");
    if (auto value = number->toUInt64()) return *value;
    fail(DecodingError::Kind::dataCorrupted,
         fmt::format("Parsed JSON number <{}> does not fit in UInt64.", number->text()));
}

std::uint16_t PlanJsonValue::uint16() const {
    const base::JsonNumber* number = node_->ifNumber();
    if (number == nullptr) mismatch("UInt16");
    auto value = number->toUInt64();
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
        fail(DecodingError::Kind::dataCorrupted,
             fmt::format("Parsed JSON number <{}> does not fit in UInt16.", number->text()));
    }
    return static_cast<std::uint16_t>(*value);
}

base::Uuid PlanJsonValue::uuid() const {
    const std::string& text = string();
    if (auto uuid = base::Uuid::parse(text)) return *uuid;
    fail(DecodingError::Kind::dataCorrupted,
         fmt::format("Attempted to decode UUID from invalid UUID string."));
}

PlanTime PlanJsonValue::time() const {
    const std::string& text = string();
    if (auto time = base::Iso8601::parse(text)) return *time;
    fail(DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
}

PlanTime PlanJsonValue::referenceDate() const {
    const base::JsonNumber* number = node_->ifNumber();
    if (number == nullptr) mismatch("Double");
    if (auto time = base::ReferenceDate::fromSeconds(number->toDouble())) return *time;
    fail(DecodingError::Kind::dataCorrupted,
         fmt::format("Parsed JSON number <{}> is not a date.", number->text()));
}

std::filesystem::path PlanJsonValue::fileUrl() const {
    const std::string& text = string();
    if (auto path = base::FileUrl::path(text)) return *path;
    fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
}

std::filesystem::path PlanJsonValue::fileUrlAsWritten() const {
    return std::filesystem::path(filePathAsWritten());
}

std::string PlanJsonValue::filePathAsWritten() const {
    const std::string& text = string();
    std::optional<std::string> path = base::FileUrl::pathText(text);
    if (!path) fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    // One trailing "/" for a folder URL, however many it was written with.
    while (path->size() > 1 && path->back() == '/')
        path->pop_back();
    if (text.ends_with('/') && *path != "/") path->push_back('/');
    return std::move(*path);
}

std::vector<std::uint8_t> PlanJsonValue::base64() const {
    const std::string& text = string();
    if (auto bytes = base::Base64::decode(text)) return std::move(*bytes);
    fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
}

std::size_t PlanJsonValue::oneOf(std::span<const std::string_view> names,
                                 std::string_view typeName) const {
    const std::string& text = string();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
    }
    fail(DecodingError::Kind::dataCorrupted,
         fmt::format("Cannot initialize {} from invalid String value {}", typeName, text));
}

PlanJsonValue PlanJsonValue::required(std::string_view key) const {
    const base::JsonNode* member = object().find(key);
    if (member == nullptr) {
        PlanJsonValue missing(*node_, *this, key);
        missing.fail(DecodingError::Kind::keyNotFound,
                     fmt::format("No value associated with key \"{}\".", key));
    }
    return PlanJsonValue(*member, *this, key);
}

std::optional<PlanJsonValue> PlanJsonValue::optional(std::string_view key) const {
    const base::JsonNode* member = object().findPresent(key);
    if (member == nullptr) return std::nullopt;
    return PlanJsonValue(*member, *this, key);
}

PlanJsonValue PlanJsonValue::element(std::size_t index) const {
    return PlanJsonValue(array().at(index), *this, index);
}

base::JsonWriteOptions PlanJson::writeOptions() {
    base::JsonWriteOptions options;
    options.pretty = false;
    options.sortedKeys = true;
    options.escapeSlashes = true;
    return options;
}

base::JsonNode PlanJson::parse(std::string_view text) {
    base::JsonReadOptions options;
    options.maxDepth = kMaxDepth;
    options.maxBytes = PlanJson::maxDocumentBytes;
    try {
        // A reader keeps its buffers between documents: records are read again and again,
        // and fresh buffers for each would cost more than the parse. Rare large documents
        // get a reader of their own, so no thread holds on to their buffers.
        constexpr std::size_t kReusedUpTo = std::size_t{4} << 20;
        if (text.size() > kReusedUpTo) return base::JsonReader::parse(text, options);
        thread_local base::JsonReader reader(options);
        return reader.read(text);
    } catch (const base::JsonError& error) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            fmt::format("The given data was not valid JSON. ({})", error.what()));
    }
}

void PlanJson::writeUuid(base::JsonWriter& writer, const base::Uuid& uuid) {
    writer.string(uuid.uuidString());
}

void PlanJson::writeTime(base::JsonWriter& writer, PlanTime time) {
    char text[20];
    base::Iso8601::format(time, text);
    writer.string(std::string_view(text, sizeof text));
}

void PlanJson::writeReferenceDate(base::JsonWriter& writer, PlanTime time) {
    writer.number(base::ReferenceDate::secondsSince(time));
}

void PlanJson::writeFileUrl(base::JsonWriter& writer, const std::filesystem::path& url,
                            bool isDirectory) {
    writeFileUrl(writer, url.native(), isDirectory);
}

void PlanJson::writeFileUrl(base::JsonWriter& writer, const std::string& path, bool isDirectory) {
    // Records write several locations a step: one buffer serves them all.
    thread_local std::string text;
    text.clear();
    base::FileUrl::append(text, path, isDirectory);
    writer.string(text);
}

void PlanJson::writeBytes(base::JsonWriter& writer, const std::vector<std::uint8_t>& bytes) {
    writer.string(base::Base64::encode(bytes));
}

}  // namespace velto::core
