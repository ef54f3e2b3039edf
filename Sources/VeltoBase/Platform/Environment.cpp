#include "VeltoBase/Platform/Environment.hpp"

#include <unistd.h>

#include <cstring>

namespace velto::base {

Environment Environment::current() {
    Environment environment;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        if (equals == nullptr) continue;
        // The first definition of a name is the one getenv answers.
        environment.variables_.try_emplace(std::string(text, equals), std::string(equals + 1));
    }
    return environment;
}

std::optional<std::string_view> Environment::value(std::string_view name) const {
    const auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return std::string_view(found->second);
}

std::optional<std::string_view> Environment::nonEmpty(std::string_view name) const {
    auto found = value(name);
    if (found && found->empty()) return std::nullopt;
    return found;
}

}  // namespace velto::base
