#pragma once

// One diagnostic event: when, where, and the error code of the failure.
//
// One event is one compact JSON object with sorted keys, for example
// {"area":"engine","code":"turn.timeout","t":"2026-03-01T08:15:30Z"}: the time in whole
// seconds with "Z", `underlying` and `detail` left out when absent. Reading requires `t`,
// `area` and `code` and checks both codes; anything else fails with DecodingError.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {
class JsonReader;
}

namespace velto::core {

// Cases in their order; stored as their names.
enum class DiagnosticArea { engine, library, session, board, account, storage };

// A producer's qualification of an event; stored as its name.
enum class DiagnosticDetail {
    notInstalled,
    launchFailed,
    notLoggedIn,
    authFailed,
    quota,
    rateLimited
};

std::string_view toString(DiagnosticArea area);
std::string_view toString(DiagnosticDetail detail);
std::optional<DiagnosticArea> diagnosticArea(std::string_view name);
std::optional<DiagnosticDetail> diagnosticDetail(std::string_view name);

struct DiagnosticEvent {
    using Time = std::chrono::sys_time<std::chrono::microseconds>;

    Time t;
    DiagnosticArea area = DiagnosticArea::engine;
    std::string code;
    std::optional<std::string> underlying;
    std::optional<DiagnosticDetail> detail;

    friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;

    // The event's JSON object, without a line feed. The time is written in whole seconds.
    std::string encoded() const;
    // One event from the text of one JSON object; DecodingError (or base::JsonError for text
    // that is no JSON) when it is not a valid event.
    static DiagnosticEvent decode(std::string_view text);
    // The same with a reader kept for many lines.
    static DiagnosticEvent decode(std::string_view text, base::JsonReader& reader);
};

}  // namespace velto::core
