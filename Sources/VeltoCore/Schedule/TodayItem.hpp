#pragma once

// One scheduled Bubble due today: its fire time within the day, its last completed
// conversation and how today's run stands.
//
// An item is a snapshot made by the today board for one instant; it is never stored or
// updated. It is identified by its Bubble's id, but two items of the same Bubble computed
// at different moments are different values when their due time, last run or state differ.

#include <cstddef>
#include <optional>

#include "VeltoBase/Time/Calendar.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Schedule/Schedule.hpp"

namespace velto::core {

class TodayItem {
public:
    enum class State {
        pending,  // today's fire time has not passed and no completion at or after it is known
        done,     // a completion at or after today's fire time is known
        overdue,  // today's fire time has passed and no completion at or after it is known
    };

    // Unchecked: the caller makes `state` agree with `stateFor`.
    TodayItem(Bubble bubble, Schedule schedule, base::Instant dueAt,
              std::optional<base::Instant> lastRunAt, State state);

    // A completion at exactly `dueAt` counts as done; `now` equal to `dueAt` is still
    // pending. A completion before `dueAt` (earlier today or on another day) never counts.
    static State stateFor(std::optional<base::Instant> lastRunAt, base::Instant dueAt,
                          base::Instant now);

    // Always the Bubble's id.
    const BubbleID& id() const { return bubble_.id(); }
    const Bubble& bubble() const { return bubble_; }
    const Schedule& schedule() const { return schedule_; }
    base::Instant dueAt() const { return dueAt_; }
    const std::optional<base::Instant>& lastRunAt() const { return lastRunAt_; }
    State state() const { return state_; }

    // The board's order: `dueAt` ascending, then the id's normalised text by code point
    // (not a locale-aware comparison). Total within one tree, where ids are unique.
    static bool dueOrder(const TodayItem& a, const TodayItem& b);

    friend bool operator==(const TodayItem& a, const TodayItem& b);
    std::size_t hash() const;

private:
    Bubble bubble_;
    Schedule schedule_;
    base::Instant dueAt_;
    std::optional<base::Instant> lastRunAt_;
    State state_;
};

// "pending", "done", "overdue".
const char* toString(TodayItem::State state);

}  // namespace velto::core

template <>
struct std::hash<velto::core::TodayItem> {
    std::size_t operator()(const velto::core::TodayItem& item) const { return item.hash(); }
};
