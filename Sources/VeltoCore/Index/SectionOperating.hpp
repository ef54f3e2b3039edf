#pragma once

// The committer's operations addressed to one section of a library session. Only the
// holder of a section's key may call them: a call with another key is a programming error
// and is not carried out.

#include <vector>

#include "VeltoCore/Index/LibraryFileEvent.hpp"
#include "VeltoCore/Library/Session/LibraryRefreshRequest.hpp"
#include "VeltoCore/Library/Session/SectionKey.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {

class SectionOperating {
public:
    virtual ~SectionOperating() = default;

    virtual LibraryTree refresh(const SectionKey& in, const LibraryTree& tree,
                                const LibraryRefreshRequest& request) = 0;
    virtual LibraryTree scan(const SectionKey& in, int depth) = 0;
    virtual void fileEvents(const SectionKey& in,
                            const std::vector<LibraryFileEvent>& events) noexcept = 0;
};

}  // namespace velto::core
