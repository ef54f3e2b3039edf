#pragma once

// Writes JSON text, byte for byte as the system's files need it.
//
// Compact form: no white space at all. Pretty form: two spaces of indentation per level,
// one member or element per line, members written `"key" : value`, an empty array or
// object as `[]` / `{}`; no line feed after the last bracket (callers that want one at
// the end of a file append it).
//
// Strings are written as raw UTF-8; only `"` and `\` and the control characters are
// escaped: \b \f \n \r \t, and \u00xx with lower-case hex digits for the other control
// characters. With `escapeSlashes`, "/" is written as "\/". A string or key that is not
// valid UTF-8 is refused (JsonError::Kind::invalidUtf8): the output is always readable.
//
// Sorted keys order members by the bytes of their UTF-8 keys, which is the order of
// their Unicode code points ("B" < "a" < "b" < "é"). Numbers are written from their
// exact text.
//
// `JsonWriter` is also a streaming writer: records are written member by member without
// building a tree. With sorted keys, each object's members are put in order when it is
// closed, so they may be written in any order. Misuse (a value where a key is due, a
// second top-level value, closing what is not open) throws std::logic_error. After any
// exception the writer's text is unspecified until `reset()`.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Decimal.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonNumber.hpp"

namespace velto::base {

struct JsonWriteOptions {
    bool pretty = false;
    bool sortedKeys = false;
    bool escapeSlashes = false;
};

class JsonWriter {
public:
    explicit JsonWriter(JsonWriteOptions options = {});

    // How a record's text ends: some files end with their closing bracket, most with a
    // line feed after it.
    enum class Ending { closingBracket, lineFeed };

    // The whole text of one value.
    static std::string write(const JsonNode& value, JsonWriteOptions options = {});
    // The text of a record file written by `body`: pretty, keys sorted, "/" escaped, and
    // ending as the caller states.
    template <class Body>
    static std::string recordText(Ending ending, Body&& body) {
        JsonWriter writer(
            JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
        body(writer);
        std::string text = writer.take();
        if (ending == Ending::lineFeed) text.push_back('\n');
        return text;
    }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view key);

    void string(std::string_view text);
    void number(const JsonNumber& number);
    void number(const Decimal& number);
    template <std::integral I>
    requires(!std::same_as<I, bool>) void number(I value) {
        if constexpr (std::is_signed_v<I>) {
            integer(static_cast<std::int64_t>(value));
        } else {
            unsignedInteger(static_cast<std::uint64_t>(value));
        }
    }
    // The shortest text that reads back as the same double; NaN and infinities are
    // refused (JsonError::Kind::invalidValue).
    void number(double value);
    void boolean(bool value);
    void null();
    // A whole value (a subtree), at the current position.
    void node(const JsonNode& value);

    // Makes room for `bytes` of text, for a caller that knows about how much it writes.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    // Whether one complete top-level value has been written.
    bool isComplete() const { return complete_; }
    const std::string& text() const { return out_; }
    // The text; the writer starts over afterwards.
    std::string take();
    void reset();

private:
    struct SortedMember {
        std::string key;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    struct Frame {
        bool object = false;
        bool keyPending = false;
        bool reorder = false;  // members are put in key order when the object closes
        std::size_t count = 0;
        std::vector<SortedMember> members;
    };

    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void beforeValue();
    void afterValue();
    void open(bool object, bool reorder);
    void close(bool object);
    void newline(std::size_t depth);
    void appendString(std::string_view text);
    void reorderMembers(Frame& frame);
    void writeNode(const JsonNode& value);

    JsonWriteOptions options_;
    std::string out_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;  // frames_[0, depth_) are open; later entries are kept for reuse
    bool complete_ = false;
    std::string scratch_;
};

}  // namespace velto::base
