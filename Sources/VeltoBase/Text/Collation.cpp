#include "VeltoBase/Text/Collation.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>

#include "VeltoBase/Text/UnicodeSupport.hpp"

namespace velto::base {

namespace {

// Identical strength keeps every level in the comparison: primary (letters, digit values)
// decides first, and secondary, tertiary and code-point differences only break ties.
std::unique_ptr<icu::Collator> makePrototype() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale("zh"), status));
    detail::checkIcu(status, "Collator::createInstance(zh)");
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setAttribute(UCOL_STRENGTH, UCOL_IDENTICAL, status);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    detail::checkIcu(status, "Collator::setAttribute");
    // The Chinese tailoring moves Han ahead of every other script; a file browser lists
    // digits, then Latin names, then Han names (in pinyin order).
    const int32_t noReordering[] = {UCOL_REORDER_CODE_NONE};
    collator->setReorderCodes(noReordering, 1, status);
    detail::checkIcu(status, "Collator::setReorderCodes");
    return collator;
}

// ICU collators are not safe for concurrent use: each thread works on its own clone, made
// under a lock because ICU does not promise that concurrent clones of one object are safe.
icu::Collator& collatorForThisThread() {
    static const std::unique_ptr<icu::Collator> prototype = makePrototype();
    static std::mutex cloneMutex;
    thread_local std::unique_ptr<icu::Collator> mine = [] {
        std::lock_guard lock(cloneMutex);
        return std::unique_ptr<icu::Collator>(prototype->clone());
    }();
    if (!mine) throw std::bad_alloc();
    return *mine;
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

int compareLocalizedStandard(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collatorForThisThread().compareUTF8(detail::piece(a), detail::piece(b), status);
    detail::checkIcu(status, "Collator::compareUTF8");
    if (result != UCOL_EQUAL) return result == UCOL_LESS ? -1 : 1;
    return sign(a.compare(b));
}

std::string localizedStandardSortKey(std::string_view name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(detail::piece(name));
    icu::Collator& collator = collatorForThisThread();
    std::string key(name.size() * 4 + 32, '\0');
    auto* buffer = reinterpret_cast<std::uint8_t*>(key.data());
    std::int32_t length = collator.getSortKey(text, buffer, static_cast<std::int32_t>(key.size()));
    if (length > static_cast<std::int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        buffer = reinterpret_cast<std::uint8_t*>(key.data());
        length = collator.getSortKey(text, buffer, length);
    }
    if (length <= 0) throw std::runtime_error("Collator::getSortKey failed");
    // ICU's key ends with its only zero byte, so no key is a proper prefix of another and the
    // raw bytes after it only decide between names the collator finds identical.
    key.resize(static_cast<std::size_t>(length));
    key.append(name);
    return key;
}

void sortLocalizedStandard(std::vector<std::string>& names) {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const std::string& name : names)
        keys.push_back(localizedStandardSortKey(name));
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&keys](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (std::size_t index : order)
        sorted.push_back(std::move(names[index]));
    names = std::move(sorted);
}

}  // namespace velto::base
