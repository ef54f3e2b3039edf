#pragma once

// A set of environment variables as a value: the process's own, read once when asked for,
// or one that a caller (a test, a preflight) makes up. Code that decides something from the
// environment takes one of these, so that it can be answered for another environment than
// the process's.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto::base {

class Environment {
public:
    Environment() = default;
    Environment(std::initializer_list<std::pair<const std::string, std::string>> variables)
        : variables_(variables) {}

    // A copy of the process environment as it is now.
    static Environment current();

    // The value of `name`; nothing when it is not set.
    std::optional<std::string_view> value(std::string_view name) const;
    // The value of `name` when it is set and not empty.
    std::optional<std::string_view> nonEmpty(std::string_view name) const;

    void set(std::string name, std::string value) {
        variables_.insert_or_assign(std::move(name), std::move(value));
    }

private:
    std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace velto::base
