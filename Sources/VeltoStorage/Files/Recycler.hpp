#pragma once

// Sending items to a trash, with the place they went to.

#include <filesystem>
#include <vector>

namespace velto::storage {

class Recycler {
public:
    virtual ~Recycler() = default;
    // Moves the item into a trash and returns where it now lies. May throw.
    virtual std::filesystem::path recycle(const std::filesystem::path& url) = 0;
    // The trash folders whose "files" folder a returned location may lie directly in.
    virtual std::vector<std::filesystem::path> receiptRoots() const = 0;
};

}  // namespace velto::storage
