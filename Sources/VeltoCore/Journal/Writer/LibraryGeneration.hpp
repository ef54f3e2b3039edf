#pragma once

// The identity of one change journal object. Still to come: the plan journal writer that
// also hands these out.
//
// A plan prepared against one generation is refused by another, so a journal made anew for
// the same library never runs a plan meant for its predecessor.

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct LibraryGeneration {
    base::Uuid value;
    friend bool operator==(const LibraryGeneration&, const LibraryGeneration&) = default;
};

}  // namespace velto::core
