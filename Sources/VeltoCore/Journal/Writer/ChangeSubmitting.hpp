#pragma once

// What a change reports to whoever submitted it. Still to come: the outcome of a change, the
// basis it was composed on, the archived-change notices and the submission interface that
// both journals serve.

#include <string>
#include <utility>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Errors/QuotableError.hpp"

namespace velto::core {

// The identity of one change journal object. A plan prepared against one generation is
// refused by another, so a journal made anew for the same library never runs a plan meant
// for its predecessor.
struct LibraryGeneration {
    base::Uuid value;
    friend bool operator==(const LibraryGeneration&, const LibraryGeneration&) = default;
};

// A change that stopped before it completed, or whose closing record was not saved. The
// message is the whole text the user sees; whoever shows it adds nothing, so an error that
// wraps this one shows it unchanged.
class ChangeInterruption : public QuotableError {
public:
    explicit ChangeInterruption(std::string message)
        : QuotableError(message), message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    std::string userMessage() const override { return message_; }

    friend bool operator==(const ChangeInterruption& a, const ChangeInterruption& b) {
        return a.message_ == b.message_;
    }

private:
    std::string message_;
};

}  // namespace velto::core
