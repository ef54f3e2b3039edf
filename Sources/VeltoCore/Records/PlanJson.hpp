#pragma once

// The JSON codec of the system's records: change plans (with steps, stored paths and
// everything nested in them), library moves, AI-run results and the journal's small
// values all read and write through it.
//
// Reading is strict: a missing required key, a null required value or a value of the
// wrong JSON type fails the whole read with a DecodingError naming the path to the value;
// optional keys that are missing or null are absent; unknown keys are ignored. Writing is
// sparse and deterministic: compact, keys of every object sorted, "/" written as "\/",
// UUIDs in upper case, times as ISO 8601 in whole seconds with "Z", file locations as
// percent-encoded file URLs, bytes as Base64, absent optional fields left out.
//
// Each record offers `void encode(base::JsonWriter&) const` and
// `static T decode(const PlanJsonValue&)`; `PlanJson::encode` and `PlanJson::decode` wrap
// them for a whole document.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Records/DecodingError.hpp"

namespace velto::core {

// A time in the journal's records: UTC, microsecond precision in memory.
using PlanTime = std::chrono::sys_time<std::chrono::microseconds>;

// A JSON value being read, with the way to it kept for error reports. The parent must
// outlive the value (values are made and used on the stack while a record is read).
class PlanJsonValue {
public:
    explicit PlanJsonValue(const base::JsonNode& node) : node_(&node) {}
    PlanJsonValue(const base::JsonNode& node, const PlanJsonValue& parent, std::string_view key)
        : node_(&node), parent_(&parent), key_(key) {}
    PlanJsonValue(const base::JsonNode& node, const PlanJsonValue& parent, std::size_t index)
        : node_(&node), parent_(&parent), index_(index) {}

    const base::JsonNode& node() const { return *node_; }
    bool isNull() const { return node_->isNull(); }

    // Typed access; typeMismatch (valueNotFound for null) when the value is of another kind.
    const base::JsonObject& object() const;
    const base::JsonNode::Array& array() const;
    const std::string& string() const;
    bool boolean() const;
    // An integral number that fits (by value: 1.0 counts); dataCorrupted otherwise.
    std::int64_t int64() const;
    std::uint64_t uint64() const;
    std::uint16_t uint16() const;
    // Canonical UUID text in either case; dataCorrupted otherwise.
    base::Uuid uuid() const;
    // "YYYY-MM-DDTHH:MM:SSZ"; dataCorrupted otherwise.
    PlanTime time() const;
    // A number of seconds since 2001-01-01T00:00:00Z, to the microsecond; typeMismatch for
    // any other JSON type (a date as text included), dataCorrupted beyond the time range.
    PlanTime referenceDate() const;
    // An absolute file URL text; dataCorrupted otherwise.
    std::filesystem::path fileUrl() const;
    // `fileUrl`, keeping the trailing "/" of a folder URL in the path, so that the location
    // is written back as it was read.
    std::filesystem::path fileUrlAsWritten() const;
    // The same as text, for records that keep many locations (a path splits itself into
    // components when it is made).
    std::string filePathAsWritten() const;
    // Canonical padded Base64; dataCorrupted otherwise.
    std::vector<std::uint8_t> base64() const;
    // The position of this string among `names` (exact, case-sensitive); dataCorrupted
    // naming `typeName` otherwise. For enumerations stored as their case names.
    std::size_t oneOf(std::span<const std::string_view> names, std::string_view typeName) const;

    // The member `key` of this object: keyNotFound when missing, valueNotFound when null.
    PlanJsonValue required(std::string_view key) const;
    // The member `key`, or nothing when it is missing or null.
    std::optional<PlanJsonValue> optional(std::string_view key) const;
    // Element `index` of this array.
    PlanJsonValue element(std::size_t index) const;

    // Every element of this array read with `read`.
    template <class F>
    auto list(F&& read) const -> std::vector<std::invoke_result_t<F&, const PlanJsonValue&>> {
        const base::JsonNode::Array& elements = array();
        std::vector<std::invoke_result_t<F&, const PlanJsonValue&>> out;
        out.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            PlanJsonValue value(elements[i], *this, i);
            out.push_back(read(value));
        }
        return out;
    }

    // Every element of this array decoded as a `T`.
    template <class T>
    std::vector<T> listOf() const {
        return list([](const PlanJsonValue& element) { return T::decode(element); });
    }

    std::vector<std::string> codingPath() const;
    [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;

private:
    [[noreturn]] void mismatch(const char* expected) const;

    const base::JsonNode* node_;
    const PlanJsonValue* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = SIZE_MAX;
};

struct PlanJson {
    // The largest document `parse` reads: records are small, anything this large is not one.
    static constexpr std::size_t maxDocumentBytes = std::size_t{256} << 20;

    // Compact, sorted keys, "\/".
    static base::JsonWriteOptions writeOptions();

    // Parses a document (depth and size bounded); text that is not JSON is dataCorrupted.
    static base::JsonNode parse(std::string_view text);

    template <class T>
    static std::string encode(const T& value) {
        base::JsonWriter writer(writeOptions());
        value.encode(writer);
        return writer.take();
    }
    template <class T>
    static T decode(std::string_view text) {
        base::JsonNode node = parse(text);
        return T::decode(PlanJsonValue(node));
    }

    static void writeUuid(base::JsonWriter& writer, const base::Uuid& uuid);
    static void writeTime(base::JsonWriter& writer, PlanTime time);
    // Seconds since 2001-01-01T00:00:00Z as a JSON number, fraction included.
    static void writeReferenceDate(base::JsonWriter& writer, PlanTime time);
    static void writeFileUrl(base::JsonWriter& writer, const std::filesystem::path& url,
                             bool isDirectory = false);
    // The same for the text of a path.
    static void writeFileUrl(base::JsonWriter& writer, const std::string& path,
                             bool isDirectory = false);
    static void writeBytes(base::JsonWriter& writer, const std::vector<std::uint8_t>& bytes);
    // An array of records, each written by its own `encode`.
    template <class T>
    static void writeList(base::JsonWriter& writer, const std::vector<T>& values) {
        writer.beginArray();
        for (const T& value : values)
            value.encode(writer);
        writer.endArray();
    }
};

// Mixes `value`'s hash into `seed` (boost's recipe, 64-bit constant).
inline void mixHash(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
}
template <class T>
void hashInto(std::size_t& seed, const T& value) {
    mixHash(seed, std::hash<T>{}(value));
}
template <class T>
void hashInto(std::size_t& seed, const std::optional<T>& value) {
    mixHash(seed, value.has_value());
    if (value) hashInto(seed, *value);
}
template <class T>
void hashInto(std::size_t& seed, const std::vector<T>& values) {
    mixHash(seed, values.size());
    for (const T& value : values)
        hashInto(seed, value);
}

}  // namespace velto::core
