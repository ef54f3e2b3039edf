#include "VeltoCore/Library/LibraryMove.hpp"

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

void LibraryMove::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("id");
    PlanJson::writeUuid(writer, id);
    writer.key("from");
    PlanJson::writeFileUrl(writer, from, true);
    writer.key("to");
    PlanJson::writeFileUrl(writer, to, true);
    writer.key("oldStorage");
    PlanJson::writeFileUrl(writer, oldStorage, true);
    writer.key("newStorage");
    PlanJson::writeFileUrl(writer, newStorage, true);
    writer.key("settings");
    PlanJson::writeFileUrl(writer, settings);
    if (state) {
        writer.key("state");
        PlanJson::writeFileUrl(writer, *state);
    }
    writer.key("locator");
    PlanJson::writeFileUrl(writer, locator);
    writer.endObject();
}

LibraryMove LibraryMove::decode(const PlanJsonValue& value) {
    LibraryMove move;
    move.id = value.required("id").uuid();
    move.from = value.required("from").fileUrl();
    move.to = value.required("to").fileUrl();
    move.oldStorage = value.required("oldStorage").fileUrl();
    move.newStorage = value.required("newStorage").fileUrl();
    move.settings = value.required("settings").fileUrl();
    if (auto state = value.optional("state")) move.state = state->fileUrl();
    move.locator = value.required("locator").fileUrl();
    return move;
}

}  // namespace velto::core

namespace velto::core {

std::string LibraryMove::locatorFileName(const base::Uuid& id) {
    return id.uuidString() + ".json";
}

std::string LibraryMove::locatorText() const {
    return base::JsonWriter::recordText(base::JsonWriter::Ending::lineFeed,
                                        [&](base::JsonWriter& writer) { encode(writer); });
}

LibraryMove LibraryMove::fromLocatorText(std::string_view text) {
    return PlanJson::decode<LibraryMove>(text);
}

}  // namespace velto::core
