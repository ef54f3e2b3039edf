#pragma once

// Thrown by an operation that stopped because its task was cancelled.

#include "VeltoBase/Error.hpp"

namespace velto::core {

class CancellationError : public base::Error {
public:
    CancellationError() : Error("the operation was cancelled") {}
};

}  // namespace velto::core
