#pragma once

// The file side of the today board: finding a Bubble's last completed conversation in its
// conversation records. Internal to the board; exposed here for the board's tests.
//
// A reader holds only the JSON reader whose buffers it reuses between records. Make one
// per board call and use it from one thread; concurrent calls each have their own.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Schedule/TodayItem.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core {

// The three fields of a conversation record that tell whether and when it finished.
struct CompletionRecord {
    std::optional<std::string> status;
    std::optional<base::Instant> updatedAt;
    std::optional<base::Instant> completedAt;

    // Decodes a record object: each key missing or null is absent; a present key of the
    // wrong JSON type, a date in neither accepted form, or a value that is no object fails
    // with a description of why. Dates are seconds since 2001-01-01T00:00:00Z (a number) or
    // ISO 8601 internet date-times with "Z" or "+HH:MM", with or without fractional seconds
    // (truncated to the millisecond).
    static std::expected<CompletionRecord, std::string> decode(const base::JsonNode& node);

    // When the conversation finished: none unless the status is exactly "done" or absent;
    // "done" takes `completedAt`, else `updatedAt`; no status takes `completedAt` only.
    std::optional<base::Instant> completion() const;

    bool operator==(const CompletionRecord&) const = default;
};

class TodayBoardReader {
public:
    // Records larger than this are skipped unread.
    static constexpr std::size_t kMaxRecordBytes = std::size_t{32} << 20;

    explicit TodayBoardReader(StoreLayout store);

    // The scheduled Bubbles of `in` due within the local day holding `now`, in due order.
    std::vector<TodayItem> items(const LibraryTree& in, base::Instant now,
                                 const base::Calendar& calendar);

    // The latest completion among the Bubble's conversation records, whatever day it falls
    // on. The records lie in "history" below the Bubble's execution folder, else below its
    // internal folder (by identity UUID), else below ".bubble" in its own folder. A base or
    // history folder that is a symbolic link or no folder, and every record that cannot be
    // opened, read or decoded, contributes nothing.
    std::optional<base::Instant> lastCompletion(const Bubble& in);

private:
    std::optional<base::Instant> recordCompletion(int historyFd, const char* name);

    StoreLayout store_;
    base::JsonReader json_;
    std::string buffer_;
};

}  // namespace velto::core
