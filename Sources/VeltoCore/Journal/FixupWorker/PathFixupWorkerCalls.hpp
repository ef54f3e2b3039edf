#pragma once

// PRE-MERGE STAND-IN: replaced by the reference index's own rewrite result.

#include <string>
#include <vector>

namespace velto::core {

struct PathReferenceRewrite {
    std::string original;
    std::string rewritten;
    std::vector<std::string> unresolved;
    std::string owner;
};

}  // namespace velto::core
