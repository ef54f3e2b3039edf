#include "VeltoCore/Schedule/TodayBoard.hpp"

#include "VeltoCore/Schedule/TodayBoardReader.hpp"
#include "VeltoCore/Schedule/TriggerParser.hpp"

namespace velto::core::TodayBoard {

std::vector<TodayItem> items(const LibraryTree& in, base::Instant now,
                             const base::Calendar& calendar, const StoreLayout& store,
                             storage::FileSystem& fileSystem) {
    TodayBoardReader reader(store, fileSystem);
    return reader.items(in, now, calendar);
}

std::optional<base::Instant> nextFire(const LibraryTree& in, base::Instant after,
                                      const base::Calendar& calendar) {
    std::optional<base::Instant> best;
    for (const Bubble& bubble : in.allBubbles()) {
        const auto& trigger = bubble.meta().trigger;
        if (!trigger) continue;
        const auto schedule = TriggerParser::parse(*trigger);
        if (!schedule) continue;
        std::optional<base::Instant> fire;
        try {
            fire = schedule->nextFire(after, calendar);
        } catch (const base::CalendarError&) {
            continue;
        }
        if (fire && (!best || *fire < *best)) best = fire;
    }
    return best;
}

}  // namespace velto::core::TodayBoard
