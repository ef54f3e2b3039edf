#pragma once

// One Bubble relocation of a change record: the Bubble's old and new folder, taken from the
// path fix-up it was derived from, and the files of its internal history folder that the
// record's steps touch, one per step in step order (a file touched twice is listed twice).

#include <string>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class PlanJsonValue;

struct JournalRelocation {
    base::Uuid uuid;
    std::string from;
    std::string to;
    std::vector<std::string> sessionFiles;

    friend bool operator==(const JournalRelocation&, const JournalRelocation&) = default;

    // All four keys written and required; locations kept as the path text of their URL, as
    // written.
    void encode(base::JsonWriter& writer) const;
    static JournalRelocation decode(const PlanJsonValue& value);
};

}  // namespace velto::core
