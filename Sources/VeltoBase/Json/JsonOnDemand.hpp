#pragma once

// Reads one JSON document straight into a caller's own values, without a tree in between.
//
// The caller walks the document with simdjson's on-demand values and takes each value
// through this layer, which gives exactly what `JsonReader` would have put in a tree:
// strings and keys unescaped, numbers with their exact text checked against the JSON
// grammar, every container within `maxDepth`, the document within `maxBytes` with a UTF-8
// byte order mark skipped, and nothing after the top-level value. A value the caller does
// not model is taken whole as the reader's `JsonNode`. Failures throw JsonError with the
// reader's kinds; a value of another JSON type than the one asked for is `typeMismatch`.
//
// Two things are the caller's own business: repeated keys (every member is visited, in
// order), and reading every value. On-demand parsing checks a value only when it is read,
// so a value stepped over unread would pass unchecked; a container must be read to its
// end. Views returned stay valid until the next document.
//
// Like the reader, one instance reuses its buffers between documents and serves one
// thread at a time.

#include <cstddef>
#include <string_view>

#include <simdjson.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"

namespace velto::base {

class JsonOnDemand {
public:
    using Value = simdjson::ondemand::value;
    using Kind = simdjson::ondemand::json_type;

    // The bytes the parser may read behind a text it reads in place.
    static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

    explicit JsonOnDemand(JsonReadOptions options = {});
    ~JsonOnDemand();
    JsonOnDemand(const JsonOnDemand&) = delete;
    JsonOnDemand& operator=(const JsonOnDemand&) = delete;

    // Reads `text`, whose top level must be an array or an object: `body(root)` reads the
    // root value (at depth 0) to its end.
    template <class Body>
    void read(std::string_view text, Body&& body) {
        Value root = open(text, 0);
        body(root);
        close();
    }
    // The same on a text read where it lies, without a copy: the `allocated` bytes from
    // its start, at least `kPadding` more than its size, must all be readable.
    template <class Body>
    void readInPlace(std::string_view text, std::size_t allocated, Body&& body) {
        Value root = open(text, allocated);
        body(root);
        close();
    }

    // Makes room for documents of up to `size` bytes at once, rather than growing
    // document by document.
    void reserve(std::size_t size);

    Kind kind(Value& value);
    // The unescaped text of a string.
    std::string_view string(Value& value);
    // The exact text of a number.
    std::string_view number(Value& value);
    bool boolean(Value& value);
    // Whether the value is JSON null (which is then read).
    bool isNull(Value& value);
    // The value as the reader's node. `depth` counts the containers around the value.
    JsonNode node(Value& value, std::size_t depth);

    // visit(element) for every element of an array at `depth`; the elements are at
    // depth + 1.
    template <class Visit>
    void forEachElement(Value& value, std::size_t depth, Visit&& visit) {
        simdjson::ondemand::array array = openArray(value, depth);
        for (auto element : array) {
            if (element.error()) fail(element.error());
            // By reference: a copy reloads the iterator's fresh result in wider loads than it
            // was stored with, which stalls.
            visit(element.value_unsafe());
        }
    }

    // visit(key, value) for every member of an object at `depth`, in order; the values
    // are at depth + 1.
    template <class Visit>
    void forEachMember(Value& value, std::size_t depth, Visit&& visit) {
        simdjson::ondemand::object object = openObject(value, depth);
        for (auto entry : object) {
            if (entry.error()) fail(entry.error());
            simdjson::ondemand::field& field = entry.value_unsafe();
            const std::string_view name = key(field);
            visit(name, field.value());
        }
    }

    // Throws the reader's error for `code` at the current position.
    [[noreturn]] void fail(simdjson::error_code code);

private:
    // `allocated` 0: the text is copied behind padding first.
    Value open(std::string_view text, std::size_t allocated);
    void close();
    simdjson::ondemand::array openArray(Value& value, std::size_t depth);
    simdjson::ondemand::object openObject(Value& value, std::size_t depth);
    std::string_view key(simdjson::ondemand::field& field);
    [[noreturn]] void mismatch(std::string_view wanted, Value& value);

    JsonReader reader_;
    simdjson::ondemand::document document_;
};

}  // namespace velto::base
