#pragma once

// The root of every error type that Velto throws.
//
// Each subsystem derives its own value class from `Error` with the cases and payloads
// its operations report. `what()` is a developer-facing description (logs, test
// output); `userMessage()` is the Chinese text shown to the user where the subsystem
// defines one, and empty where it does not.

#include <exception>
#include <string>
#include <string_view>

namespace velto::base {

class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    ~Error() override = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    const char* what() const noexcept override { return description_.c_str(); }
    virtual std::string userMessage() const { return {}; }
    // The name of this failure's case ("io", "busy"), for records that keep only an error's
    // type and case, never its description (which may hold paths and user text). Empty when
    // the type does not name its cases.
    virtual std::string_view caseName() const noexcept { return {}; }

protected:
    void setDescription(std::string description) { description_ = std::move(description); }

private:
    std::string description_;
};

}  // namespace velto::base
