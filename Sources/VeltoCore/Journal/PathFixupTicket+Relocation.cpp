// A ticket carried along when the folders it names move: read strictly (a file that is not a
// ticket stops the move before anything has moved), written back with only the ticket's
// keys.

#include <algorithm>
#include <utility>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"

namespace velto::core {

namespace {

using base::JsonNode;

void requireTime(const std::optional<std::string>& text, const char* key) {
    if (text && !PathFixupTicket::parseTime(*text)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {key},
                            "Expected date string to be ISO8601-formatted.");
    }
}

}  // namespace

std::string PathFixupTicket::relocated(std::string_view bytes, const LibraryPathMapping& mapping) {
    const PathFixupTicket ticket = decoded(bytes);
    (void)ticket.creationTime();
    requireTime(ticket.finishedAt, "finishedAt");
    requireTime(ticket.verifiedAt, "verifiedAt");

    base::JsonWriter compact(base::JsonWriteOptions{.sortedKeys = true});
    ticket.encode(compact);
    JsonNode after = mapping.value(base::JsonReader::parse(compact.take()));
    JsonNode::Array& pairs = after.asObject().find("pairs")->asArray();
    for (std::size_t i = 0; i < pairs.size() && i < ticket.pairs.size(); ++i) {
        JsonNode& spellings = *pairs[i].asObject().find("oldAbsolute");
        std::vector<std::string> all = ticket.pairs[i].oldAbsolute;
        for (std::string& spelling : LibraryPathMapping::texts(spellings))
            all.push_back(std::move(spelling));
        spellings = LibraryPathMapping::sortedUnique(std::move(all));
    }
    std::string text = base::JsonWriter::write(
        after, base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    text.push_back('\n');
    return text;
}

}  // namespace velto::core
