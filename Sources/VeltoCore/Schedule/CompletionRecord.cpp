#include "VeltoCore/Schedule/CompletionRecord.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"

namespace velto::core {

namespace {

constexpr std::string_view kDateNotIso8601 = "日期不是 ISO 8601";
constexpr std::array<std::string_view, 3> kKeys = {"status", "updatedAt", "completedAt"};

// The JSON reader's own limit: 512 levels pass, 513 fail.
constexpr std::size_t kMaxDepth = 512;
// Longer than any spelling of the three keys, escapes included.
constexpr std::size_t kMaxKeptKey = 256;
constexpr std::size_t kMaxKeptValue = std::size_t{64} << 10;

base::Instant toInstant(base::Iso8601::TimePoint time) {
    return std::chrono::floor<std::chrono::milliseconds>(time);
}

// Absent for a missing or null member; an error for any other kind than a string.
std::expected<std::optional<std::string>, std::string> optionalString(const base::JsonNode& object,
                                                                      std::string_view key) {
    const base::JsonNode* value = object.findPresent(key);
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->ifString()) return *text;
    return std::unexpected(
        fmt::format("\"{}\" is {}, not a string", key, base::toString(value->kind())));
}

std::expected<std::optional<base::Instant>, std::string> optionalDate(const base::JsonNode& object,
                                                                      std::string_view key) {
    const base::JsonNode* value = object.findPresent(key);
    if (value == nullptr) return std::nullopt;
    if (const base::JsonNumber* number = value->ifNumber()) {
        const auto time = base::ReferenceDate::fromSeconds(number->toDouble());
        if (!time) return std::unexpected(fmt::format("\"{}\" is out of range", key));
        return toInstant(*time);
    }
    if (const std::string* text = value->ifString()) {
        // Fractional seconds are optional here, which covers both internet date-time forms.
        const auto time = base::Iso8601::parse(
            *text, base::Iso8601Options{.allowFraction = true, .allowOffset = true});
        if (!time) return std::unexpected(std::string(kDateNotIso8601));
        return toInstant(*time);
    }
    return std::unexpected(
        fmt::format("\"{}\" is {}, not a date", key, base::toString(value->kind())));
}

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// MARK: CompletionRecord

std::expected<CompletionRecord, std::string> CompletionRecord::decode(const base::JsonNode& node) {
    if (!node.isObject()) {
        return std::unexpected(
            fmt::format("the record is {}, not an object", base::toString(node.kind())));
    }
    CompletionRecord record;
    auto status = optionalString(node, "status");
    if (!status) return std::unexpected(std::move(status.error()));
    record.status = std::move(*status);
    auto updatedAt = optionalDate(node, "updatedAt");
    if (!updatedAt) return std::unexpected(std::move(updatedAt.error()));
    record.updatedAt = *updatedAt;
    auto completedAt = optionalDate(node, "completedAt");
    if (!completedAt) return std::unexpected(std::move(completedAt.error()));
    record.completedAt = *completedAt;
    return record;
}

std::optional<base::Instant> CompletionRecord::completion() const {
    if (!status) return completedAt;
    if (*status != "done") return std::nullopt;
    return completedAt ? completedAt : updatedAt;
}

// MARK: CompletionRecordDecoder

void CompletionRecordDecoder::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::failed) {
        if (step(static_cast<unsigned char>(bytes[at]))) ++at;
    }
}

std::expected<CompletionRecord, std::string> CompletionRecordDecoder::finish() {
    if (state_ == State::number) {
        if (number_ == Number::zero || number_ == Number::integer || number_ == Number::fraction ||
            number_ == Number::exponent) {
            valueDone();
        } else {
            fail("the record ends inside a number");
        }
    }
    if (state_ == State::failed) return std::unexpected(error_);
    if (state_ != State::end) return std::unexpected(std::string("the record ends early"));
    if (!topIsObject_) return std::unexpected(std::string("the record is not an object"));
    base::JsonObject members;
    try {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (kept_[i]) members.set(std::string(kKeys[i]), base::JsonReader::parse(*kept_[i]));
        }
    } catch (const base::JsonError& error) {
        return std::unexpected(std::string(error.what()));
    }
    return CompletionRecord::decode(base::JsonNode(std::move(members)));
}

// Consumes `c`, or leaves it for the next state (the byte that ends a number).
bool CompletionRecordDecoder::step(unsigned char c) {
    switch (state_) {
        case State::start:
            state_ = State::value;
            if (c != 0xEF) return false;
            state_ = State::byteOrderMark;
            markMatched_ = 1;
            return true;
        case State::byteOrderMark: {
            constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
            if (c != kMark[markMatched_]) return fail("not UTF-8");
            if (++markMatched_ == 3) state_ = State::value;
            return true;
        }
        case State::value:
            return startValue(c);
        case State::arrayStart:
            if (isSpace(c)) return true;
            if (c == ']') {
                close();
                return true;
            }
            state_ = State::value;
            return false;
        case State::objectStart:
            if (isSpace(c)) return true;
            if (c == '}') {
                close();
                return true;
            }
            state_ = State::key;
            return false;
        case State::key:
            if (isSpace(c)) return true;
            if (c != '"') return fail("a key is missing");
            beginString(true);
            return true;
        case State::colon:
            if (isSpace(c)) return true;
            if (c != ':') return fail("a colon is missing");
            state_ = State::value;
            return true;
        case State::afterValue:
            if (isSpace(c)) return true;
            if (c == ',') {
                state_ = containers_.back() ? State::key : State::value;
                return true;
            }
            if (c == (containers_.back() ? '}' : ']')) {
                close();
                return true;
            }
            return fail("a comma or closing bracket is missing");
        case State::string:
            return stringByte(c);
        case State::number:
            return numberByte(c);
        case State::literal:
            if (c != static_cast<unsigned char>(literal_[literalAt_])) return fail("not JSON");
            keep(c);
            if (++literalAt_ == literal_.size()) valueDone();
            return true;
        case State::end:
            if (isSpace(c)) return true;
            return fail("text after the record");
        case State::failed:
            return true;
    }
    return fail("not JSON");
}

bool CompletionRecordDecoder::startValue(unsigned char c) {
    if (isSpace(c)) return true;
    if (!sawValue_) {
        sawValue_ = true;
        topIsObject_ = c == '{';
    }
    if (c == '{' || c == '[') {
        if (containers_.size() == kMaxDepth) return fail("nested too deeply");
        // Only the kind of a kept member that is a container matters: it fails the record.
        if (target_ >= 0) kept_[static_cast<std::size_t>(target_)] = c == '{' ? "{}" : "[]";
        target_ = -1;
        containers_.push_back(c == '{');
        state_ = c == '{' ? State::objectStart : State::arrayStart;
        return true;
    }
    keepingValue_ = target_ >= 0;
    if (keepingValue_) {
        value_.clear();
        overflow_ = false;
    }
    keep(c);
    if (c == '"') {
        beginString(false);
        return true;
    }
    if (c == '-' || isDigit(c)) {
        number_ = c == '-' ? Number::minus : c == '0' ? Number::zero : Number::integer;
        state_ = State::number;
        return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literalAt_ = 1;
        state_ = State::literal;
        return true;
    }
    return fail("a value is missing");
}

void CompletionRecordDecoder::beginString(bool isKey) {
    state_ = State::string;
    stringIsKey_ = isKey;
    escape_ = 0;
    needLowSurrogate_ = false;
    continuations_ = 0;
    keepingKey_ = isKey && containers_.size() == 1;
    if (keepingKey_) {
        key_.assign(1, '"');
        overflow_ = false;
    }
}

bool CompletionRecordDecoder::stringByte(unsigned char c) {
    keep(c);
    if (continuations_ > 0) {
        if (c < continuationLow_ || c > continuationHigh_) return fail("not UTF-8");
        continuationLow_ = 0x80;
        continuationHigh_ = 0xBF;
        --continuations_;
        return true;
    }
    if (escape_ == 1) {
        if (c == 'u') {
            escape_ = 2;
            unit_ = 0;
            return true;
        }
        if (needLowSurrogate_) return fail("a lone surrogate");
        escape_ = 0;
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            default:
                return fail("an unknown escape");
        }
    }
    if (escape_ >= 2) {
        const int digit = hexValue(c);
        if (digit < 0) return fail("an unknown escape");
        unit_ = unit_ * 16 + static_cast<std::uint32_t>(digit);
        if (++escape_ < 6) return true;
        escape_ = 0;
        const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
        const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
        if (needLowSurrogate_ != low) return fail("a lone surrogate");
        needLowSurrogate_ = high;
        return true;
    }
    if (needLowSurrogate_) {
        if (c != '\\') return fail("a lone surrogate");
        escape_ = 1;
        return true;
    }
    if (c == '"') {
        endString();
        return true;
    }
    if (c == '\\') {
        escape_ = 1;
        return true;
    }
    if (c < 0x20) return fail("a control character in a string");
    if (c < 0x80) return true;
    // The first byte of a sequence fixes how many continuation bytes follow and, for the
    // first of them, the range that excludes overlong forms, surrogates and values past
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        continuations_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        continuations_ = 2;
        if (c == 0xE0) continuationLow_ = 0xA0;
        if (c == 0xED) continuationHigh_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        continuations_ = 3;
        if (c == 0xF0) continuationLow_ = 0x90;
        if (c == 0xF4) continuationHigh_ = 0x8F;
    } else {
        return fail("not UTF-8");
    }
    return true;
}

void CompletionRecordDecoder::endString() {
    if (!stringIsKey_) {
        valueDone();
        return;
    }
    target_ = keepingKey_ ? keyIndex() : -1;
    keepingKey_ = false;
    state_ = State::colon;
}

bool CompletionRecordDecoder::numberByte(unsigned char c) {
    switch (number_) {
        case Number::minus:
            if (!isDigit(c)) return fail("not a number");
            number_ = c == '0' ? Number::zero : Number::integer;
            break;
        case Number::zero:
        case Number::integer:
        case Number::fraction:
            if (isDigit(c) && number_ != Number::zero) break;
            if (c == '.' && number_ != Number::fraction) {
                number_ = Number::dot;
            } else if (c == 'e' || c == 'E') {
                number_ = Number::exponentMark;
            } else {
                valueDone();
                return false;
            }
            break;
        case Number::dot:
            if (!isDigit(c)) return fail("not a number");
            number_ = Number::fraction;
            break;
        case Number::exponentMark:
            if (c == '+' || c == '-') {
                number_ = Number::exponentSign;
                break;
            }
            [[fallthrough]];
        case Number::exponentSign:
            if (!isDigit(c)) return fail("not a number");
            number_ = Number::exponent;
            break;
        case Number::exponent:
            if (!isDigit(c)) {
                valueDone();
                return false;
            }
            break;
    }
    keep(c);
    return true;
}

void CompletionRecordDecoder::valueDone() {
    if (keepingValue_) {
        // A string or number too long to keep fails or does not count like the value it
        // stands for: an empty string is no status "done" and no date; an array fails as a
        // status and as a date.
        std::string kept = overflow_ ? (value_.front() == '"' ? "\"\"" : "[]") : std::move(value_);
        kept_[static_cast<std::size_t>(target_)] = std::move(kept);
        keepingValue_ = false;
        target_ = -1;
    }
    state_ = containers_.empty() ? State::end : State::afterValue;
}

void CompletionRecordDecoder::close() {
    containers_.pop_back();
    state_ = containers_.empty() ? State::end : State::afterValue;
}

void CompletionRecordDecoder::keep(unsigned char c) {
    std::string* into = keepingKey_ ? &key_ : keepingValue_ ? &value_ : nullptr;
    if (into == nullptr || overflow_) return;
    if (into->size() == (keepingKey_ ? kMaxKeptKey : kMaxKeptValue)) {
        overflow_ = true;
        return;
    }
    into->push_back(static_cast<char>(c));
}

int CompletionRecordDecoder::keyIndex() const {
    if (overflow_) return -1;
    std::string name;
    if (key_.find('\\') == std::string::npos) {
        name = key_.substr(1, key_.size() - 2);
    } else {
        try {
            name = base::JsonReader::parse(key_).asString();
        } catch (const base::JsonError&) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (name == kKeys[i]) return static_cast<int>(i);
    }
    return -1;
}

bool CompletionRecordDecoder::fail(std::string_view why) {
    if (state_ != State::failed) error_ = std::string(why);
    state_ = State::failed;
    return true;
}

}  // namespace velto::core
