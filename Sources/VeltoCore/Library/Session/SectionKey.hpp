#pragma once

// Identifies one running section of a library session. It has no fields: two keys are the
// same key only when they are the same object, so a key is handed around by pointer and
// compared by address.

namespace velto::core {

class SectionKey {
public:
    SectionKey() = default;
    SectionKey(const SectionKey&) = delete;
    SectionKey& operator=(const SectionKey&) = delete;
};

}  // namespace velto::core
