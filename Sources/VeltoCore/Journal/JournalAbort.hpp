#pragma once

// The error by which a test harness stops a journal at one of its hook points as if the
// process had died there. Every layer that meets it gives up without logging it, parking the
// change or writing anything more, and throws it on.

#include "VeltoBase/Error.hpp"

namespace velto::core {

class JournalAbort : public base::Error {
public:
    JournalAbort() : base::Error("JournalAbort") {}
};

}  // namespace velto::core
