#include "VeltoBase/Json/JsonWriter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "VeltoBase/Json/JsonUtf8.hpp"

namespace velto::base {

namespace {

// 0: written as is; 'u': \u00xx; any other: the character after the backslash.
constexpr std::array<char, 256> makeEscapes(bool slash) {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    if (slash) table['/'] = '/';
    return table;
}

constexpr std::array<char, 256> kEscapes = makeEscapes(false);
constexpr std::array<char, 256> kEscapesWithSlash = makeEscapes(true);

// Whether a byte has its high bit set, eight bytes at a time: most text written is ASCII.
bool hasNonAscii(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    std::uint64_t seen = 0;
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        seen |= word;
    }
    for (; left > 0; ++p, --left)
        seen |= static_cast<unsigned char>(*p);
    return (seen & 0x8080808080808080u) != 0;
}

// Checked before anything is written, so a refused string leaves the text as it was.
void checkUtf8(std::string_view text) {
    if (hasNonAscii(text) && !detail::isValidUtf8(text)) {
        throw JsonError(JsonError::Kind::invalidUtf8, "a string to write is not valid UTF-8",
                        detail::firstInvalidUtf8(text));
    }
}

}  // namespace

JsonWriter::JsonWriter(JsonWriteOptions options) : options_(options) {}

std::string JsonWriter::write(const JsonNode& value, JsonWriteOptions options) {
    JsonWriter writer(options);
    writer.node(value);
    return writer.take();
}

std::string JsonWriter::take() {
    if (!complete_) throw std::logic_error("JsonWriter: the value is not complete");
    std::string text = std::move(out_);
    reset();
    return text;
}

void JsonWriter::reset() {
    out_.clear();
    depth_ = 0;
    complete_ = false;
}

void JsonWriter::newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue() {
    if (depth_ == 0) {
        if (complete_) throw std::logic_error("JsonWriter: a second top-level value");
        return;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
        if (!frame.keyPending) throw std::logic_error("JsonWriter: a value where a key is due");
        frame.keyPending = false;
        return;
    }
    if (frame.count > 0) out_.push_back(',');
    if (options_.pretty) newline(depth_);
    ++frame.count;
}

void JsonWriter::afterValue() {
    if (depth_ == 0) {
        complete_ = true;
        return;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.object && frame.reorder) frame.members.back().end = out_.size();
}

void JsonWriter::key(std::string_view key) {
    if (depth_ == 0 || !frames_[depth_ - 1].object || frames_[depth_ - 1].keyPending) {
        throw std::logic_error("JsonWriter: a key outside an object or where a value is due");
    }
    checkUtf8(key);
    Frame& frame = frames_[depth_ - 1];
    if (frame.count > 0) out_.push_back(',');
    if (options_.pretty) newline(depth_);
    if (frame.reorder) frame.members.push_back(SortedMember{std::string(key), out_.size(), 0});
    appendString(key);
    if (options_.pretty) {
        out_ += " : ";
    } else {
        out_.push_back(':');
    }
    frame.keyPending = true;
    ++frame.count;
}

void JsonWriter::open(bool object, bool reorder) {
    beforeValue();
    out_.push_back(object ? '{' : '[');
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    frame.object = object;
    frame.keyPending = false;
    frame.reorder = reorder;
    frame.count = 0;
    frame.members.clear();
    ++depth_;
}

void JsonWriter::close(bool object) {
    if (depth_ == 0 || frames_[depth_ - 1].object != object) {
        throw std::logic_error("JsonWriter: closing a container that is not open");
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.keyPending) throw std::logic_error("JsonWriter: a key without a value");
    if (frame.reorder && frame.count > 1) reorderMembers(frame);
    --depth_;
    if (options_.pretty && frame.count > 0) newline(depth_);
    out_.push_back(object ? '}' : ']');
    afterValue();
}

void JsonWriter::beginObject() {
    open(true, options_.sortedKeys);
}
void JsonWriter::endObject() {
    close(true);
}
void JsonWriter::beginArray() {
    open(false, false);
}
void JsonWriter::endArray() {
    close(false);
}

void JsonWriter::reorderMembers(Frame& frame) {
    std::vector<SortedMember>& members = frame.members;
    auto byKey = [](const SortedMember& a, const SortedMember& b) { return a.key < b.key; };
    // Members written in key order already stand where they belong.
    const bool inOrder = std::is_sorted(members.begin(), members.end(), byKey);
    if (!inOrder) std::stable_sort(members.begin(), members.end(), byKey);
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].key == members[i - 1].key) {
            throw JsonError(JsonError::Kind::duplicateKey,
                            fmt::format("key \"{}\" written twice", members[i].key));
        }
    }
    if (inOrder) return;
    // Members were written with identical separators between them, so the region from
    // the first member's key to the last member's value is rebuilt in key order.
    std::size_t regionBegin = out_.size();
    std::size_t regionEnd = 0;
    for (const SortedMember& member : members) {
        regionBegin = std::min(regionBegin, member.begin);
        regionEnd = std::max(regionEnd, member.end);
    }
    std::string separator = ",";
    if (options_.pretty) {
        separator.push_back('\n');
        separator.append(depth_ * 2, ' ');
    }
    scratch_.clear();
    scratch_.reserve(regionEnd - regionBegin);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) scratch_ += separator;
        scratch_.append(out_, members[i].begin, members[i].end - members[i].begin);
    }
    out_.replace(regionBegin, regionEnd - regionBegin, scratch_);
}

void JsonWriter::appendString(std::string_view text) {
    const std::array<char, 256>& escapes = options_.escapeSlashes ? kEscapesWithSlash : kEscapes;
    // Written through a pointer into room for the worst case (every byte as \u00xx), a
    // piece at a time so that a long string never asks for six times its size: records are
    // mostly strings, their locations full of escaped slashes.
    constexpr std::size_t kPiece = 4096;
    out_.push_back('"');
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        const std::size_t old = out_.size();
        out_.resize_and_overwrite(old + piece.size() * 6, [&](char* buffer, std::size_t) {
            char* d = buffer + old;
            for (const char ch : piece) {
                const auto c = static_cast<unsigned char>(ch);
                const char escape = escapes[c];
                if (escape == 0) {
                    *d++ = ch;
                } else if (escape == 'u') {
                    constexpr char kHex[] = "0123456789abcdef";
                    const char sequence[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    d = std::copy(std::begin(sequence), std::end(sequence), d);
                } else {
                    *d++ = '\\';
                    *d++ = escape;
                }
            }
            return static_cast<std::size_t>(d - buffer);
        });
    }
    out_.push_back('"');
}

void JsonWriter::string(std::string_view text) {
    checkUtf8(text);
    beforeValue();
    appendString(text);
    afterValue();
}

void JsonWriter::number(const JsonNumber& number) {
    beforeValue();
    out_ += number.text();
    afterValue();
}

void JsonWriter::number(const Decimal& number) {
    beforeValue();
    out_ += number.toString();
    afterValue();
}

void JsonWriter::number(double value) {
    if (!std::isfinite(value)) {
        throw JsonError(JsonError::Kind::invalidValue,
                        fmt::format("{} is not a JSON number", value));
    }
    beforeValue();
    fmt::format_to(std::back_inserter(out_), "{}", value);
    afterValue();
}

void JsonWriter::integer(std::int64_t value) {
    beforeValue();
    fmt::format_to(std::back_inserter(out_), "{}", value);
    afterValue();
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    fmt::format_to(std::back_inserter(out_), "{}", value);
    afterValue();
}

void JsonWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
    afterValue();
}

void JsonWriter::null() {
    beforeValue();
    out_ += "null";
    afterValue();
}

void JsonWriter::node(const JsonNode& value) {
    writeNode(value);
}

void JsonWriter::writeNode(const JsonNode& value) {
    switch (value.kind()) {
        case JsonKind::boolean:
            boolean(*value.ifBoolean());
            return;
        case JsonKind::number:
            number(*value.ifNumber());
            return;
        case JsonKind::string:
            string(*value.ifString());
            return;
        case JsonKind::null:
            null();
            return;
        case JsonKind::array:
            beginArray();
            for (const JsonNode& element : *value.ifArray())
                writeNode(element);
            endArray();
            return;
        case JsonKind::object: {
            const JsonObject& object = *value.ifObject();
            // A tree's keys are unique, so sorting up front is enough.
            open(true, false);
            if (options_.sortedKeys && object.size() > 1) {
                std::vector<const JsonMember*> order;
                order.reserve(object.size());
                for (const JsonMember& member : object)
                    order.push_back(&member);
                std::sort(order.begin(), order.end(),
                          [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
                for (const JsonMember* member : order) {
                    key(member->key);
                    writeNode(member->value);
                }
            } else {
                for (const JsonMember& member : object) {
                    key(member.key);
                    writeNode(member.value);
                }
            }
            close(true);
            return;
        }
    }
}

}  // namespace velto::base
