#pragma once

// What a completed change tells the path-reference index about the files it touched.

#include <filesystem>
#include <set>
#include <variant>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

struct ReferenceCompletion {
    // Cases in their declaration order.
    struct Wrote {
        std::filesystem::path url;
        friend bool operator==(const Wrote&, const Wrote&) = default;
    };
    struct Moved {
        std::filesystem::path from;
        std::filesystem::path to;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    struct Copied {
        std::filesystem::path to;
        friend bool operator==(const Copied&, const Copied&) = default;
    };
    struct Removed {
        std::filesystem::path url;
        // The item may still be there (a move or copy without a known destination): the
        // index drops it only when it is gone.
        bool ifMissing = false;
        friend bool operator==(const Removed&, const Removed&) = default;
    };
    using Effect = std::variant<Wrote, Moved, Copied, Removed>;

    // The change was itself a path fix-up, whose rewrites must not queue further fix-ups.
    bool isFixup = false;
    // The Bubbles the change concerned, those it moved included.
    std::set<base::Uuid> subjects;
    // In step order.
    std::vector<Effect> effects;

    friend bool operator==(const ReferenceCompletion&, const ReferenceCompletion&) = default;
};

}  // namespace velto::core
