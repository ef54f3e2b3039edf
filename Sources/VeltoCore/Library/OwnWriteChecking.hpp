#pragma once

// What the library index asks about each file event before it rescans: whether the event is
// only the echo of a change the application made itself. Still to come: the library index
// that asks.

#include "VeltoCore/Library/LibraryFileEvent.hpp"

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
