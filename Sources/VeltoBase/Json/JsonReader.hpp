#pragma once

// Reads JSON text into `JsonNode` trees (simdjson underneath).
//
// Every read is bounded: `maxDepth` nested arrays and objects (the default 512 passes,
// 513 fails) and `maxBytes` of input per document or per line. The reader accepts
// exactly RFC 8259 JSON in UTF-8: any value at the top level, white space around it,
// nothing else (a UTF-8 byte order mark at the start of a document or line is skipped). It refuses
// ill-formed UTF-8 (overlong forms, encoded surrogates, truncated sequences), escaped lone
// surrogates, unescaped control characters in strings, numbers outside the JSON grammar ("01",
// "1.", "+1", "NaN") and anything after the value. Failures throw JsonError with the kind and,
// where known, the byte offset; no partial value is returned.
//
// Numbers keep their exact text. Objects keep the member order of the input; a key
// named twice is resolved by `duplicateKeys` (by default the last value wins, in the
// place where the key first appeared — what a dictionary-based reader gives).
//
// A reader reuses its buffers between reads: keep one per thread for many documents.
// It is not safe to use one reader from several threads at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonNode.hpp"

namespace velto::base {

struct JsonReadOptions {
    std::size_t maxDepth = 512;
    // Per document, or per line of JSON lines.
    std::size_t maxBytes = std::size_t{64} << 20;
    DuplicateKeys duplicateKeys = DuplicateKeys::lastWins;
    // A JSON-lines file as a whole (it is read into memory).
    std::size_t maxFileBytes = std::size_t{1} << 30;
};

class JsonReader {
public:
    explicit JsonReader(JsonReadOptions options = {});
    ~JsonReader();
    JsonReader(JsonReader&&) noexcept;
    JsonReader& operator=(JsonReader&&) noexcept;

    // One JSON document.
    JsonNode read(std::string_view text);

    // One-shot convenience for a single document.
    static JsonNode parse(std::string_view text, JsonReadOptions options = {});

    const JsonReadOptions& options() const;

private:
    friend class JsonLinesReader;
    friend class JsonOnDemand;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads JSON lines: one value per line ("\n" or "\r\n"), lines holding only white
// space skipped. A line that fails throws JsonError naming its line number (and its
// byte offset in the whole text); reading may continue with `next()` after it, so a
// caller chooses whether one bad line ends the read or is skipped.
class JsonLinesReader {
public:
    // Takes the text (no copy of it is made beyond padding its buffer).
    explicit JsonLinesReader(std::string text, JsonReadOptions options = {});
    ~JsonLinesReader();
    JsonLinesReader(JsonLinesReader&&) noexcept;
    JsonLinesReader& operator=(JsonLinesReader&&) noexcept;

    // The value of the next non-blank line; nothing at the end of the text.
    std::optional<JsonNode> next();
    // The 1-based number of the line last returned or failed (0 before the first).
    std::size_t lineNumber() const { return line_; }
    // Starts over at the first line.
    void rewind() {
        position_ = 0;
        line_ = 0;
    }

private:
    std::string text_;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    std::size_t line_ = 0;
    JsonReader reader_;
};

}  // namespace velto::base
