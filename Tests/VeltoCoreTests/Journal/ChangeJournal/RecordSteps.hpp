#pragma once

// Change records written by hand for tests of the journal's judgements: steps with the
// operations and states a test names, numbered by their position.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::test {

inline JournalOperation operation(JournalOperation::Kind kind, const std::filesystem::path& path,
                                  std::optional<std::filesystem::path> to = std::nullopt) {
    JournalOperation op;
    op.op = kind;
    op.path = path.native();
    if (to) op.to = to->native();
    return op;
}

// Inline content with its digest.
inline JournalContent contentOf(std::string_view bytes) {
    JournalContent content;
    content.sha256 = storage::ContentHash::sha256(bytes);
    content.bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return content;
}

inline JournalOperation writing(const std::filesystem::path& path, std::string_view bytes) {
    JournalOperation op = operation(JournalOperation::Kind::write, path);
    op.content = contentOf(bytes);
    return op;
}

inline ChangeStep stepOf(JournalOperation op,
                         ChangeStep::Status status = ChangeStep::Status::done) {
    ChangeStep step;
    step.args = std::move(op);
    step.status = status;
    return step;
}

// The steps numbered by position; the cursor after the last one.
inline ChangeRecord recordOf(std::vector<ChangeStep> steps) {
    ChangeRecord record;
    record.id = base::Uuid::random();
    record.title = "整理";
    for (std::size_t i = 0; i < steps.size(); ++i)
        steps[i].index = static_cast<std::int64_t>(i);
    record.cursor = static_cast<std::int64_t>(steps.size());
    record.steps = std::move(steps);
    return record;
}

}  // namespace velto::core::test
