#pragma once

// What the library index asks about each file event before it plans a rescan: whether the
// event is only the echo of a change the application made itself.

#include "VeltoCore/Index/LibraryFileEvent.hpp"

namespace velto::core {

class LibraryTree;

class OwnWriteChecking {
public:
    virtual ~OwnWriteChecking() = default;

    // `publishedTree` is the tree the index has published, or null when it has none.
    // Callable from any thread.
    virtual bool isOwnWrite(const LibraryFileEvent& event,
                            const LibraryTree* publishedTree) const = 0;
};

}  // namespace velto::core
