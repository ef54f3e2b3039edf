#include "VeltoCore/Diagnostics/DiagnosticEvent.hpp"

#include <array>
#include <utility>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoCore/Records/DecodingError.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::pair<DiagnosticArea, std::string_view>, 6> kAreas{{
    {DiagnosticArea::engine, "engine"},
    {DiagnosticArea::library, "library"},
    {DiagnosticArea::session, "session"},
    {DiagnosticArea::board, "board"},
    {DiagnosticArea::account, "account"},
    {DiagnosticArea::storage, "storage"},
}};

constexpr std::array<std::pair<DiagnosticDetail, std::string_view>, 6> kDetails{{
    {DiagnosticDetail::notInstalled, "notInstalled"},
    {DiagnosticDetail::launchFailed, "launchFailed"},
    {DiagnosticDetail::notLoggedIn, "notLoggedIn"},
    {DiagnosticDetail::authFailed, "authFailed"},
    {DiagnosticDetail::quota, "quota"},
    {DiagnosticDetail::rateLimited, "rateLimited"},
}};

// An event line is a few dozen bytes; anything far beyond that is not one of ours.
constexpr base::JsonReadOptions kLineLimits{.maxDepth = 8, .maxBytes = 64 * 1024};

using Kind = DecodingError::Kind;

[[noreturn]] void fail(Kind kind, std::string key, std::string description) {
    throw DecodingError(kind, {std::move(key)}, std::move(description));
}

const std::string* stringMember(const base::JsonObject& object, const char* key, bool required) {
    const base::JsonNode* node = object.find(key);
    if (node == nullptr) {
        if (required) fail(Kind::keyNotFound, key, "No value associated with the key.");
        return nullptr;
    }
    if (node->isNull()) {
        if (required) fail(Kind::valueNotFound, key, "Expected a string but found null.");
        return nullptr;
    }
    const std::string* text = node->ifString();
    if (text == nullptr) fail(Kind::typeMismatch, key, "Expected a string.");
    return text;
}

}  // namespace

std::string_view toString(DiagnosticArea area) {
    return kAreas[static_cast<std::size_t>(area)].second;
}

std::string_view toString(DiagnosticDetail detail) {
    return kDetails[static_cast<std::size_t>(detail)].second;
}

std::optional<DiagnosticArea> diagnosticArea(std::string_view name) {
    for (const auto& [area, text] : kAreas) {
        if (text == name) return area;
    }
    return std::nullopt;
}

std::optional<DiagnosticDetail> diagnosticDetail(std::string_view name) {
    for (const auto& [detail, text] : kDetails) {
        if (text == name) return detail;
    }
    return std::nullopt;
}

std::string DiagnosticEvent::encoded() const {
    base::JsonWriter writer(base::JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
    writer.reserve(128);
    writer.beginObject();
    writer.key("area");
    writer.string(toString(area));
    writer.key("code");
    writer.string(code);
    if (detail) {
        writer.key("detail");
        writer.string(toString(*detail));
    }
    writer.key("t");
    char time[20];
    base::Iso8601::format(t, time);
    writer.string(std::string_view(time, sizeof time));
    if (underlying) {
        writer.key("underlying");
        writer.string(*underlying);
    }
    writer.endObject();
    return writer.take();
}

DiagnosticEvent DiagnosticEvent::decode(std::string_view text) {
    base::JsonReader reader(kLineLimits);
    return decode(text, reader);
}

DiagnosticEvent DiagnosticEvent::decode(std::string_view text, base::JsonReader& reader) {
    const base::JsonNode node = reader.read(text);
    const base::JsonObject* object = node.ifObject();
    if (object == nullptr) {
        throw DecodingError(Kind::typeMismatch, {}, "Expected a JSON object.");
    }

    DiagnosticEvent event;
    const std::string* time = stringMember(*object, "t", true);
    auto parsed = base::Iso8601::parse(*time, base::Iso8601Options{.allowOffset = true});
    if (!parsed) fail(Kind::dataCorrupted, "t", "Expected date string to be ISO8601-formatted.");
    event.t = *parsed;

    const std::string* area = stringMember(*object, "area", true);
    auto knownArea = diagnosticArea(*area);
    if (!knownArea) fail(Kind::dataCorrupted, "area", "Cannot initialize DiagnosticArea.");
    event.area = *knownArea;

    event.code = *stringMember(*object, "code", true);
    if (const std::string* underlying = stringMember(*object, "underlying", false)) {
        event.underlying = *underlying;
    }
    if (const std::string* detail = stringMember(*object, "detail", false)) {
        auto knownDetail = diagnosticDetail(*detail);
        if (!knownDetail)
            fail(Kind::dataCorrupted, "detail", "Cannot initialize DiagnosticDetail.");
        event.detail = *knownDetail;
    }

    if (!DiagnosticErrorCode::isValid(event.code) ||
        (event.underlying && !DiagnosticErrorCode::isValid(*event.underlying))) {
        fail(Kind::dataCorrupted, "code", "无效的诊断错误码");
    }
    return event;
}

}  // namespace velto::core
