#pragma once

// A producer's short diagnostic code and the port through which the session stack reports it.

#include <string>

namespace velto::core {

// A domain and a name, such as "launch" and "sweep.envUnavailable".
struct DiagnosticCode {
    DiagnosticCode(std::string domain, std::string name)
        : domain(std::move(domain)), name(std::move(name)) {}

    std::string domain;
    std::string name;

    friend bool operator==(const DiagnosticCode&, const DiagnosticCode&) = default;
};

// Where the layers above report diagnostic codes. Recording returns once the code is queued;
// it has no result and never fails.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void record(const DiagnosticCode& code) = 0;
};

}  // namespace velto::core
