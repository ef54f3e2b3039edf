#pragma once

// The progress of the change that is running now, as the interface shows it. Never stored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeInitiator.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"

namespace velto::core {

struct ChangeProgress {
    base::Uuid recordID;
    ChangeKind kind = ChangeKind::move;
    std::string title;
    // The step position the change has reached, as its publisher sets it.
    std::int64_t stepIndex = 0;
    std::int64_t stepCount = 0;
    std::chrono::system_clock::time_point startedAt;
    ChangeInitiator initiator = ChangeInitiator::user;

    // `stepIndex` over `stepCount`, held between 0 and 1; nothing for a change of fewer than
    // two steps, whose progress cannot be told.
    std::optional<double> fraction() const;

    friend bool operator==(const ChangeProgress&, const ChangeProgress&) = default;
};

}  // namespace velto::core
