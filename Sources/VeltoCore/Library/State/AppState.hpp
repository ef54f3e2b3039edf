#pragma once

// What the main window remembers between launches: the open conversation tabs, the tab in
// front, the pinned and favourite Bubbles, the window frame, whether hidden Bubbles show,
// and every further top-level key that someone else keeps in the same file.
//
// Reading is tolerant item by item: a damaged tab or pinned entry is skipped and counted
// (a damaged favourite is skipped silently), so one bad entry never costs the others.
// Keys the record does not know are carried along in `extra` and written back unchanged,
// so older and newer builds and the window layer's own additions share the file.
//
// Encoding and decoding are pure; the state store does the file work.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/JSONValue.hpp"

namespace velto::core {

// One open conversation tab.
struct SessionSummary {
    base::Uuid id;
    std::optional<BubbleID> bubbleID;
    std::string title;
    std::string status;
    std::string kind;

    // {"bubbleID": {"rawValue": ...} (left out without a Bubble), "id": upper-case UUID,
    // "kind", "status", "title"}. Other members are ignored when reading.
    base::JsonNode encode() const;
    // base::JsonError for a missing or mistyped member or an "id" that is no UUID.
    static SessionSummary decode(const base::JsonNode& node);

    friend bool operator==(const SessionSummary& a, const SessionSummary& b);
    std::size_t hash() const;
};

struct AppStateRead;

struct AppState {
    std::vector<SessionSummary> openSessions;
    std::optional<std::string> activeTab;
    std::vector<BubbleID> pinned;
    std::vector<BubbleID> favorites;
    std::optional<std::string> windowFrame;
    bool showHidden = false;
    JSONMap extra;

    // The top-level keys the record owns, in its own order.
    static constexpr std::string_view kKeys[] = {"openSessions", "activeTab",   "pinned",
                                                 "favorites",    "windowFrame", "showHidden"};
    // The largest document read; a larger file counts as damaged.
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

    // The one JSON object of the file. An `extra` entry under one of the record's own keys
    // is not written: the field wins.
    base::JsonNode encode() const;
    // The file's bytes: pretty-printed, keys sorted at every level, "/" written as "\/",
    // one line feed at the end.
    std::string prettyJson() const;
    // The state alone (the count of skipped entries dropped); fails as AppStateRead::decode.
    static AppState decode(std::string_view text);

    friend bool operator==(const AppState& a, const AppState& b);
    std::size_t hash() const;
};

// A tolerant read: the state and how many damaged tab and pinned entries were skipped.
struct AppStateRead {
    AppState state;
    int discarded = 0;

    // base::JsonError when the document is no JSON object, or when a known key holds a value
    // of the wrong JSON type; damaged list elements never fail the read.
    static AppStateRead decode(std::string_view text);
    static AppStateRead decodeDocument(base::JsonNode document);
};

// The store's report that a read skipped damaged entries. Never thrown by the record.
class AppStateDiscardedItems : public FileErrorMessage::SelfDescribingError {
public:
    explicit AppStateDiscardedItems(int count);

    int count() const { return count_; }
    std::string userMessage() const override;
    std::string_view caseName() const noexcept override { return "discardedItems"; }

    // "应用状态中有 <count> 个损坏条目已跳过，其余条目已恢复".
    static std::string describe(int count);

private:
    int count_;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::SessionSummary> {
    std::size_t operator()(const velto::core::SessionSummary& value) const { return value.hash(); }
};
template <>
struct std::hash<velto::core::AppState> {
    std::size_t operator()(const velto::core::AppState& value) const { return value.hash(); }
};
