#include "VeltoCore/AIRuns/AIRunSnapshot.hpp"

#include <array>

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 4> kKindTexts{"directory", "file", "symbolicLink", "other"};

}  // namespace

std::string_view AIRunSnapshot::Entry::kindText(Kind kind) {
    return kKindTexts[static_cast<std::size_t>(kind)];
}

std::optional<AIRunSnapshot::Entry::Kind> AIRunSnapshot::Entry::kindNamed(std::string_view text) {
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
        if (kKindTexts[i] == text) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

}  // namespace velto::core
