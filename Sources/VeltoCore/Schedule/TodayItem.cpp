#include "VeltoCore/Schedule/TodayItem.hpp"

#include <functional>
#include <utility>

namespace velto::core {

namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

TodayItem::TodayItem(Bubble bubble, Schedule schedule, base::Instant dueAt,
                     std::optional<base::Instant> lastRunAt, State state)
    : bubble_(std::move(bubble)),
      schedule_(std::move(schedule)),
      dueAt_(dueAt),
      lastRunAt_(lastRunAt),
      state_(state) {}

TodayItem::State TodayItem::stateFor(std::optional<base::Instant> lastRunAt, base::Instant dueAt,
                                     base::Instant now) {
    if (lastRunAt && *lastRunAt >= dueAt) return State::done;
    if (now > dueAt) return State::overdue;
    return State::pending;
}

bool TodayItem::dueOrder(const TodayItem& a, const TodayItem& b) {
    if (a.dueAt_ != b.dueAt_) return a.dueAt_ < b.dueAt_;
    // std::string compares bytes as unsigned char, which for UTF-8 is code point order.
    return a.bubble_.canonicalID() < b.bubble_.canonicalID();
}

bool operator==(const TodayItem& a, const TodayItem& b) {
    return a.id() == b.id() && a.bubble_ == b.bubble_ && a.schedule_ == b.schedule_ &&
           a.dueAt_ == b.dueAt_ && a.lastRunAt_ == b.lastRunAt_ && a.state_ == b.state_;
}

std::size_t TodayItem::hash() const {
    std::size_t seed = id().hash();
    combine(seed, bubble_.hash());
    combine(seed, std::hash<Schedule>{}(schedule_));
    combine(seed, std::hash<long long>{}(dueAt_.time_since_epoch().count()));
    combine(seed, lastRunAt_.has_value());
    if (lastRunAt_) combine(seed, std::hash<long long>{}(lastRunAt_->time_since_epoch().count()));
    combine(seed, static_cast<std::size_t>(state_));
    return seed;
}

const char* toString(TodayItem::State state) {
    switch (state) {
        case TodayItem::State::pending:
            return "pending";
        case TodayItem::State::done:
            return "done";
        case TodayItem::State::overdue:
            return "overdue";
    }
    return "pending";
}

}  // namespace velto::core
