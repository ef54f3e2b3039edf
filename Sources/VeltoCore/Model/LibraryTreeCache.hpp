#pragma once

// Internal to the library tree: reading its cache in pieces, with the sizes at which it
// splits given, so that tests can make small texts take every path.

#include <cstddef>
#include <string_view>

#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core::detail {

// Each split scans its piece once more for brackets, so a library is split at its roots,
// and below them only a Bubble of megabytes. A parser takes some five times the size of
// the largest piece it reads, and every thread that reads pieces has one.
struct LibraryTreeCacheSplits {
    // Above this size the tree is read as its roots, each a piece of its own.
    std::size_t tree = std::size_t{1} << 20;
    // Above this size a Bubble is read without its children, and they as pieces.
    std::size_t bubble = std::size_t{2} << 20;
    // The text each thread that reads pieces takes at least (0: a thread per piece, up to
    // the limit on threads).
    std::size_t perThread = std::size_t{4} << 20;
};

// `LibraryTree::decode` with these splits.
LibraryTree decodeLibraryTreeCache(std::string_view text, const LibraryTreeCacheSplits& splits);
// The direct reading alone: base::JsonError where it leaves the text to the generic one.
// `documents`: how many documents (pieces and skeletons) the parser read.
LibraryTree readLibraryTreeCacheDirectly(std::string_view text,
                                         const LibraryTreeCacheSplits& splits,
                                         std::size_t* documents = nullptr);

}  // namespace velto::core::detail
