#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core::JournalTestHooks {

const base::TaskLocal<std::shared_ptr<const ReadingHook>>& reading() {
    static const base::TaskLocal<std::shared_ptr<const ReadingHook>> hook{nullptr};
    return hook;
}

}  // namespace velto::core::JournalTestHooks
