#include "VeltoCore/Library/Organise/ManageSuggestion.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

bool equalTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::ranges::equal(a, b, [](const std::string& x, const std::string& y) {
        return base::canonicallyEqual(x, y);
    });
}

}  // namespace

ManageSuggestion::ManageSuggestion(Kind kind, std::string text, std::string prompt,
                                   std::vector<std::string> keys, std::vector<BubbleID> members)
    : kind(kind),
      text(std::move(text)),
      prompt(std::move(prompt)),
      keys(std::move(keys)),
      members(std::move(members)) {}

ManageSuggestion ManageSuggestion::option(std::string text) {
    std::string key = "option:" + text;
    std::string prompt = text;
    return ManageSuggestion(Kind::option, std::move(text), std::move(prompt), {std::move(key)}, {});
}

std::string ManageSuggestion::identity() const {
    std::string result = toString(kind);
    result += '\x01';
    result += text;
    return result;
}

bool operator==(const ManageSuggestion& a, const ManageSuggestion& b) {
    return a.kind == b.kind && base::canonicallyEqual(a.text, b.text) &&
           base::canonicallyEqual(a.prompt, b.prompt) && equalTexts(a.keys, b.keys) &&
           a.members == b.members;
}

std::size_t ManageSuggestion::hash() const {
    std::size_t seed = std::hash<std::string_view>()(toString(kind));
    combine(seed, base::canonicalHash(text));
    combine(seed, base::canonicalHash(prompt));
    combine(seed, keys.size());
    for (const std::string& key : keys)
        combine(seed, base::canonicalHash(key));
    combine(seed, members.size());
    for (const BubbleID& member : members)
        combine(seed, member.hash());
    return seed;
}

const char* toString(ManageSuggestion::Kind kind) {
    switch (kind) {
        case ManageSuggestion::Kind::merge:
            return "merge";
        case ManageSuggestion::Kind::empty:
            return "empty";
        case ManageSuggestion::Kind::option:
            return "option";
    }
    return "merge";
}

std::optional<ManageSuggestion::Kind> manageSuggestionKind(std::string_view rawValue) {
    for (ManageSuggestion::Kind kind :
         {ManageSuggestion::Kind::merge, ManageSuggestion::Kind::empty,
          ManageSuggestion::Kind::option}) {
        if (rawValue == toString(kind)) return kind;
    }
    return std::nullopt;
}

}  // namespace velto::core
