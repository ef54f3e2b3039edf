#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {

void JournalTestHooks::setHandler(Handler handler) {
    std::lock_guard lock(lock_);
    handler_ = std::move(handler);
}

void JournalTestHooks::setValidation(Validation validation) {
    std::lock_guard lock(lock_);
    validation_ = std::move(validation);
}

JournalTestHooks::Handler JournalTestHooks::handler() const {
    std::lock_guard lock(lock_);
    return handler_;
}

JournalTestHooks::Validation JournalTestHooks::validation() const {
    std::lock_guard lock(lock_);
    return validation_;
}

void JournalTestHooks::fire(const Point& point) const {
    if (Handler armed = handler()) armed(point);
}

void JournalTestHooks::validate(const ChangeRecord& record) const {
    if (Validation armed = validation()) armed(record);
}

const base::TaskLocal<std::shared_ptr<const JournalTestHooks::ReadingHook>>&
JournalTestHooks::reading() {
    static const base::TaskLocal<std::shared_ptr<const ReadingHook>> hook{nullptr};
    return hook;
}

void JournalTestHooks::consultReading(const std::filesystem::path& url) {
    const auto hook = reading().get();
    if (hook && *hook) (*hook)(url);
}

}  // namespace velto::core
