#pragma once

// The board file: a standalone HTML page whose script element with id "velto-board" carries
// the board document as JSON. Only that JSON is ever read back; the picture around it may be
// drawn again freely.
//
// Still to grow: the node model (nodes are kept here as the JSON objects they are stored as),
// drawing the page, default names and the board store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Json/JsonNode.hpp"

namespace velto::core {

struct WhiteboardDocument {
    std::int64_t version = 1;
    std::string name;
    // The node objects in stored order.
    std::vector<base::JsonNode> nodes;
    double zoom = 1;
    double panX = 0;
    double panY = 0;
    // Members the reader does not know, at the top level, inside "board" and inside "view".
    base::JsonObject envelopeExtra;
    base::JsonObject extra;
    base::JsonObject viewExtra;

    // A new board without nodes: version 1, zoom 1, no pan, and the board member "version"
    // holding 1.
    static WhiteboardDocument empty(std::string name);
};

class BoardFile {
public:
    class Error : public base::Error {
    public:
        enum class Kind {
            invalidDocument,
            unsupportedVersion,
            invalidUTF8,
            missingPayload,
            duplicatePayload
        };
        Error(Kind kind, std::string message, std::int64_t version = 0);
        Kind kind() const { return kind_; }
        // invalidDocument: the decoding failure's text.
        const std::string& message() const { return message_; }
        // unsupportedVersion: the version found.
        std::int64_t version() const { return version_; }

    private:
        Kind kind_;
        std::string message_;
        std::int64_t version_;
    };

    // The document carried by a board page. Comments are passed over whole, so a payload
    // inside one is never seen; exactly one script element whose "id" attribute (name in any
    // case, value exactly "velto-board") must be found. Throws Error.
    static WhiteboardDocument parse(std::string_view html);
    // The same for the bytes of a file: invalidUTF8 when they are not UTF-8.
    static WhiteboardDocument parseBytes(std::string_view bytes);
};

}  // namespace velto::core
