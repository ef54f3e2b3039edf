#include "VeltoCore/Journal/ChangeProgress.hpp"

namespace velto::core {

std::optional<double> ChangeProgress::fraction() const {
    if (stepCount < 2) return std::nullopt;
    const double value = static_cast<double>(stepIndex) / static_cast<double>(stepCount);
    // Written so that a value that is not a number also ends at 0.
    if (!(value >= 0)) return 0.0;
    return value > 1 ? 1.0 : value;
}

}  // namespace velto::core
