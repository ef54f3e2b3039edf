#pragma once

// A Bubble folder's location before and after a change, for rewriting the paths written
// inside the library's text files once the change has ended. The locations are kept
// exactly as given.

#include <filesystem>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class PlanJsonValue;

struct PathFixup {
    base::Uuid uuid;
    std::filesystem::path oldPath;
    std::filesystem::path newPath;

    // Locations compare as text, as their URLs do.
    friend bool operator==(const PathFixup& a, const PathFixup& b) {
        return a.uuid == b.uuid && a.oldPath.native() == b.oldPath.native() &&
               a.newPath.native() == b.newPath.native();
    }

    // Written as given or read: a trailing "/" is kept, none is added.
    void encode(base::JsonWriter& writer) const;
    static PathFixup decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::PathFixup> {
    std::size_t operator()(const velto::core::PathFixup& fixup) const;
};
