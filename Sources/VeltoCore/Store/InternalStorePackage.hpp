#pragma once

// The internal data package of one support folder. Still to come: preparing it at start-up
// (moving older member folders in, bootstrapping integrity, establishing the format marker).

#include <array>
#include <string_view>

namespace velto::core {

class InternalStorePackage {
public:
    // The package's member folders, in this order; with the three marker files they make up
    // the package's top level.
    static constexpr std::array<std::string_view, 5> members{
        "bubbles", "libraries", "inbox", "library-moves", "integrity"};

    // The writer generation of the plan-journal stack; the running application's record
    // journal writes as generation 1.
    static constexpr int modernWriterGeneration = 2;
};

}  // namespace velto::core
