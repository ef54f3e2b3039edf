#pragma once

// What every writer of internal files tells the integrity baselines: that a change was the
// application's own, so that the tamper check reports only changes made outside it.
//
// A call concerns only protected internal files; for anything else it returns without
// error and records nothing. It records the state the file has at the time of the call.
// A failure is thrown to the caller; the reported change has been made already, and
// nothing behind this interface undoes it. Calls may come from any thread: an
// implementation serialises them itself.

#include <filesystem>
#include <optional>
#include <string>

namespace velto::core {

struct AIRunResult;
struct StepEffect;

class IntegrityAccepting {
public:
    virtual ~IntegrityAccepting() = default;

    // One plan step has just been executed by the record journal.
    virtual void completed(const StepEffect& effect) const = 0;
    // An agent run has finished; what it left in protected files is accepted, once per run.
    virtual void completed(const AIRunResult& result) const = 0;
    // The application has just written the file at `url`; with `expectedHash` (64 lowercase
    // hexadecimal characters) the file must now hold exactly those bytes.
    virtual void accept(const std::filesystem::path& url,
                        const std::optional<std::string>& expectedHash) const = 0;
    // The application has just removed the file or folder at `url`.
    virtual void acceptRemoval(const std::filesystem::path& url) const = 0;
    // The application has just created or copied the whole folder at `url`.
    virtual void acceptTree(const std::filesystem::path& url) const = 0;
};

}  // namespace velto::core
