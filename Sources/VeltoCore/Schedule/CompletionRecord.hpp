#pragma once

// What the today board reads of a conversation record: whether and when the conversation
// finished.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Time/Calendar.hpp"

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

// Decodes a conversation record from its bytes as they are read, in memory that does not
// grow with the record: conversation records keep whole transcripts and have no size
// limit. The whole text is checked as strictly as the JSON reader checks a document
// (UTF-8, escapes, numbers, nesting up to 512 levels, nothing after the value), but only
// the top-level members "status", "updatedAt" and "completedAt" are kept, and of those at
// most 64 KiB each: a longer string or number can be neither a status that counts nor a
// date, so it stands for a value that fails or does not count in the same way. A key named
// twice counts with its last value.
class CompletionRecordDecoder {
public:
    // The next bytes of the record, cut anywhere.
    void feed(std::string_view bytes);
    // Whether the bytes so far already make the record unreadable: the rest need not be
    // read.
    bool failed() const { return state_ == State::failed; }
    // The record, once every byte was fed; why it cannot be read otherwise.
    std::expected<CompletionRecord, std::string> finish();

private:
    enum class State : std::uint8_t {
        start,
        byteOrderMark,
        value,
        arrayStart,
        objectStart,
        key,
        colon,
        afterValue,
        string,
        number,
        literal,
        end,
        failed,
    };
    enum class Number : std::uint8_t {
        minus,
        zero,
        integer,
        dot,
        fraction,
        exponentMark,
        exponentSign,
        exponent,
    };

    bool step(unsigned char c);
    bool startValue(unsigned char c);
    bool stringByte(unsigned char c);
    bool numberByte(unsigned char c);
    void beginString(bool isKey);
    void endString();
    void valueDone();
    void close();
    void keep(unsigned char c);
    int keyIndex() const;
    bool fail(std::string_view why);

    State state_ = State::start;
    std::size_t markMatched_ = 0;
    std::vector<bool> containers_;  // open arrays and objects, innermost last; true: object
    bool sawValue_ = false;
    bool topIsObject_ = false;

    bool stringIsKey_ = false;
    int escape_ = 0;  // 1 after a backslash, 2 to 5 while reading the digits of \uXXXX
    std::uint32_t unit_ = 0;
    bool needLowSurrogate_ = false;
    int continuations_ = 0;  // UTF-8 continuation bytes still due
    unsigned char continuationLow_ = 0x80;
    unsigned char continuationHigh_ = 0xBF;
    Number number_ = Number::integer;
    std::string_view literal_;
    std::size_t literalAt_ = 0;

    // The top-level key being read, the member whose value comes next, and that value.
    bool keepingKey_ = false;
    std::string key_;
    int target_ = -1;
    bool keepingValue_ = false;
    std::string value_;
    bool overflow_ = false;
    std::array<std::optional<std::string>, 3> kept_;
    std::string error_;
};

}  // namespace velto::core
