#include "VeltoCore/Journal/JournalFile.hpp"

#include <cstdlib>
#include <string_view>

namespace velto::core::JournalFile {

bool syncEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VELTO_JOURNAL_SYNC");
        return value == nullptr || std::string_view(value) != "0";
    }();
    return enabled;
}

}  // namespace velto::core::JournalFile
