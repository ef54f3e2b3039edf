#pragma once

// Where a library's tree comes from: a source reads the whole tree at once and names the
// folders of the internal store that belong to the library, which are watched and
// classified along with the library itself. Still to grow: sources other than folders.

#include <filesystem>
#include <vector>

namespace velto::core {

// The model stands above the library services; its tree is complete where a source is read.
class LibraryTree;

class LibrarySource {
public:
    virtual ~LibrarySource() = default;

    // The complete tree of the library. May block on the disk; throws what reading fails with.
    virtual LibraryTree readTree() = 0;
    // The library's folders in the internal store; none unless the source says otherwise.
    virtual std::vector<std::filesystem::path> storageDirectories() const { return {}; }
};

}  // namespace velto::core
