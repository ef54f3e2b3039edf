#pragma once

// An error whose user text never names a path, so that an error which wraps it as its cause
// (the library editor's `io`) may show that text as its own.

#include "VeltoBase/Error.hpp"

namespace velto::core {

class QuotableError : public base::Error {
public:
    using base::Error::Error;
};

}  // namespace velto::core
