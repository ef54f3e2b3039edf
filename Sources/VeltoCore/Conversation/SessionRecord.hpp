#pragma once

// The persisted record of one conversation: the file named by the conversation's UUID in upper
// case with ".json" in its "history" folder. Compact JSON, keys sorted, "/" unescaped, dates as
// ISO 8601 text in whole seconds, the working folder as a file URL.
//
// Still to grow: the rest of the conversation log store (writing records, history folders,
// identity filling, pages as paths, the conversation store itself).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

enum class SessionKind { bubble, new_, parent };
enum class SessionStatus { waiting, doing, done, failed };

std::optional<SessionKind> sessionKind(std::string_view rawValue);
std::optional<SessionStatus> sessionStatus(std::string_view rawValue);

struct SessionRecord {
    using Date = base::Iso8601::TimePoint;

    base::Uuid id;
    std::optional<BubbleID> bubbleID;
    std::optional<base::Uuid> bubbleUUID;
    std::string title;
    SessionKind kind = SessionKind::new_;
    SessionStatus status = SessionStatus::waiting;
    std::optional<std::string> engine;
    std::optional<std::string> engineSessionID;
    Date createdAt{};
    Date updatedAt{};
    std::optional<bool> historyEligible;
    std::filesystem::path workingDirectory;
    std::optional<std::string> openPage;
    std::optional<std::vector<std::string>> pages;

    // The record in a decoded file. A missing or null required member, a member of the wrong
    // kind, an unknown kind or status, or a UUID, date or URL that does not parse fails the
    // whole record with base::JsonError (typeMismatch or invalidValue); other members are
    // ignored.
    static SessionRecord decode(const base::JsonNode& node);
    // The same from the file's bytes (a trailing line feed or none); a syntax error is a
    // base::JsonError too.
    static SessionRecord fromBytes(std::string_view bytes);

    friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// An ISO 8601 date as conversation files store it: whole seconds, a zone designator; nothing
// for anything else.
std::optional<SessionRecord::Date> conversationDate(std::string_view text);

}  // namespace velto::core
