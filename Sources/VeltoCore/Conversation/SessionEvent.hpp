#pragma once

// One line of a conversation's event log (the ".jsonl" file beside its record): an object with
// "time" (ISO 8601, whole seconds) and "event", an object with exactly one member named after
// the event's case, holding the case's fields.
//
// Still to grow: the events' payloads as values (only the case is kept here, after every field
// the case requires has been checked), writing entries and relocating their paths.

#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Conversation/SessionRecord.hpp"

namespace velto::core {

struct SessionEvent {
    enum class Kind {
        user,
        assistantText,
        assistantPartial,
        step,
        file,
        options,
        image,
        error,
        status,
        notice,
        card,
        presetSubmitted,
    };
    Kind kind = Kind::notice;

    // The event object of a log line. Members named like no case are ignored; none or two case
    // members fail with base::JsonError (typeMismatch, "Invalid number of keys found, expected
    // one."); a missing, null or mistyped field, or a UUID, URL or status that does not parse,
    // fails too.
    static SessionEvent decode(const base::JsonNode& node);

    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

struct SessionEntry {
    SessionRecord::Date time{};
    SessionEvent event;

    // One decoded log line; base::JsonError when it is no entry.
    static SessionEntry decode(const base::JsonNode& node);
    // The same from the line's text.
    static SessionEntry fromLine(std::string_view line);
};

}  // namespace velto::core
