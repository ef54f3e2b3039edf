#pragma once

// Errors raised by the concurrency primitives themselves.

#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::base {

// A future whose producer went away without a result: every handle of its promise was
// destroyed unfulfilled, or the job that would have fulfilled it was refused (a serial
// queue that is shutting down). Raised by `Future::get()` so a waiter never hangs.
class BrokenPromise : public Error {
public:
    explicit BrokenPromise(std::string description = "the promise was abandoned without a result")
        : Error(std::move(description)) {}
};

// A wait that gave up because its stop token was triggered (the running task was cancelled).
class CancellationError : public Error {
public:
    explicit CancellationError(std::string description = "the operation was cancelled")
        : Error(std::move(description)) {}
};

}  // namespace velto::base
