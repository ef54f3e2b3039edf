#include "VeltoCore/Journal/Plan/StoredPath.hpp"

#include <array>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 4> kBaseNames = {"library", "bubble", "libraryStorage",
                                                        "scope"};

}  // namespace

void StoredPath::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("base");
    writer.beginObject();
    writer.key(kBaseNames[base.index()]);
    writer.beginObject();
    if (const Bubble* bubble = std::get_if<Bubble>(&base)) {
        writer.key("_0");
        PlanJson::writeUuid(writer, bubble->uuid);
    } else if (const Scope* scope = std::get_if<Scope>(&base)) {
        writer.key("_0");
        writer.number(scope->index);
    }
    writer.endObject();
    writer.endObject();
    writer.key("relative");
    writer.string(relative.string());
    writer.endObject();
}

StoredPath StoredPath::decode(const PlanJsonValue& value) {
    PlanJsonValue baseValue = value.required("base");
    // Both keys must be there before either is interpreted.
    (void)value.required("relative");

    const base::JsonObject& alternatives = baseValue.object();
    std::size_t found = kBaseNames.size();
    int counted = 0;
    for (std::size_t i = 0; i < kBaseNames.size(); ++i) {
        if (alternatives.contains(kBaseNames[i])) {
            found = i;
            ++counted;
        }
    }
    if (counted != 1) {
        baseValue.fail(DecodingError::Kind::typeMismatch,
                       "Invalid number of keys found, expected one.");
    }
    PlanJsonValue payload(*alternatives.find(kBaseNames[found]), baseValue, kBaseNames[found]);
    (void)payload.object();

    Base parsed;
    switch (found) {
        case 0:
            parsed = Library{};
            break;
        case 1:
            parsed = Bubble{payload.required("_0").uuid()};
            break;
        case 2:
            parsed = LibraryStorage{};
            break;
        default:
            parsed = Scope{payload.required("_0").int64()};
            break;
    }
    storage::RelativePath relative(std::string_view(value.required("relative").string()));
    return StoredPath(std::move(parsed), std::move(relative));
}

std::size_t StoredPath::hash(const Base& base) {
    std::size_t seed = base.index();
    if (const Bubble* bubble = std::get_if<Bubble>(&base)) hashInto(seed, bubble->uuid);
    if (const Scope* scope = std::get_if<Scope>(&base)) hashInto(seed, scope->index);
    return seed;
}

}  // namespace velto::core

std::size_t std::hash<velto::core::StoredPath>::operator()(
    const velto::core::StoredPath& path) const {
    std::size_t seed = velto::core::StoredPath::hash(path.base);
    velto::core::hashInto(seed, path.relative);
    return seed;
}
