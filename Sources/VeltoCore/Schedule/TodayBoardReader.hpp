#pragma once

// The file side of the today board: finding a Bubble's last completed conversation in its
// conversation records. Internal to the board; exposed here for the board's tests.
//
// A reader holds only the buffers it reuses between records. Make one per board call and
// use it from one thread; concurrent calls each have their own.

#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Schedule/TodayItem.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class TodayBoardReader {
public:
    TodayBoardReader(StoreLayout store, storage::FileSystem& fileSystem);

    // The scheduled Bubbles of `in` due within the local day holding `now`, in due order.
    std::vector<TodayItem> items(const LibraryTree& in, base::Instant now,
                                 const base::Calendar& calendar);

    // The latest completion among the Bubble's conversation records, whatever day it falls
    // on. The records lie in "history" below the Bubble's execution folder, else below its
    // internal folder (by identity UUID), else below ".bubble" in its own folder. A base or
    // history folder that is a symbolic link or no folder, and every record that cannot be
    // opened, read or decoded, contributes nothing. Records of any size are read, a piece
    // at a time.
    std::optional<base::Instant> lastCompletion(const Bubble& in);

private:
    std::optional<base::Instant> recordCompletion(int historyFd, const char* name);

    StoreLayout store_;
    storage::FileSystem& fileSystem_;
    std::string buffer_;
    std::string listing_;
};

}  // namespace velto::core
