#include "VeltoCore/Journal/Legacy/ChangeStep.hpp"

#include <array>

#include "VeltoCore/Journal/JournalError.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 5> kStepStatusNames = {"pending", "running", "done",
                                                              "skipped", "failed"};

}  // namespace

std::string_view ChangeStep::rawValue(Status status) {
    return kStepStatusNames[static_cast<std::size_t>(status)];
}

std::optional<ChangeStep::Status> ChangeStep::statusFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kStepStatusNames.size(); ++i) {
        if (kStepStatusNames[i] == text) return static_cast<Status>(i);
    }
    return std::nullopt;
}

void ChangeStep::encode(base::JsonWriter& writer) const {
    // In key order, the order of the file: the writer then has nothing to reorder.
    writer.beginObject();
    writer.key("args");
    args.encode(writer);
    if (doneAt) {
        writer.key("doneAt");
        PlanJson::writeTime(writer, *doneAt);
    }
    writer.key("index");
    writer.number(index);
    writer.key("op");
    writer.string(JournalOperation::rawValue(args.op));
    if (result) {
        writer.key("result");
        result->encode(writer);
    }
    if (startedAt) {
        writer.key("startedAt");
        PlanJson::writeTime(writer, *startedAt);
    }
    writer.key("status");
    writer.string(rawValue(status));
    writer.endObject();
}

ChangeStep ChangeStep::decode(const PlanJsonValue& value) {
    ChangeStep step;
    step.index = value.required("index").int64();
    step.args = JournalOperation::decode(value.required("args"));
    if (JournalOperation::decodeKind(value.required("op")) != step.args.op) {
        throw JournalError::invalidRecord("step kind differs from its operation's");
    }
    step.status = static_cast<Status>(value.required("status").oneOf(kStepStatusNames, "Status"));
    if (auto startedAt = value.optional("startedAt")) step.startedAt = startedAt->time();
    if (auto doneAt = value.optional("doneAt")) step.doneAt = doneAt->time();
    if (auto result = value.optional("result")) step.result = JournalOperation::decode(*result);
    return step;
}

}  // namespace velto::core
