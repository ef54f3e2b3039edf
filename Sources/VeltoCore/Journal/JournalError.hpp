#pragma once

// The journal's error: why a change was refused or stopped, with the user's text.
//
// Locations are absolute paths; a text that names the item uses the location's last
// component inside 「」 and never the whole path, so the text may stand for an error that
// wraps this one. `io` names no item at all: its path stays in the value for logs and
// callers.

#include <cstdint>
#include <filesystem>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Errors/QuotableError.hpp"

namespace velto::core {

class JournalError : public QuotableError {
public:
    // Cases in their declaration order.
    enum class Kind {
        conflict,
        unsafePath,
        treeChanged,
        attention,
        io,
        busy,
        invalidRecord,
        crossVolume
    };

    static JournalError conflict(std::filesystem::path url);
    static JournalError unsafePath(std::filesystem::path url);
    static JournalError treeChanged(std::filesystem::path url);
    static JournalError attention(base::Uuid id);
    static JournalError io(std::filesystem::path url, std::int32_t errorNumber);
    static JournalError busy();
    // `detail` only explains the failure in logs; it takes no part in equality.
    static JournalError invalidRecord(std::string detail = {});
    static JournalError crossVolume();

    Kind kind() const { return kind_; }
    // The location of conflict, unsafePath, treeChanged and io; empty otherwise.
    const std::filesystem::path& url() const { return url_; }
    // The change of attention; nil otherwise.
    const base::Uuid& id() const { return id_; }
    // The errno of io; 0 otherwise.
    std::int32_t errorNumber() const { return errorNumber_; }

    std::string userMessage() const override;

    friend bool operator==(const JournalError& a, const JournalError& b) {
        return a.kind_ == b.kind_ && a.url_ == b.url_ && a.id_ == b.id_ &&
               a.errorNumber_ == b.errorNumber_;
    }

    static const char* kindName(Kind kind);

private:
    JournalError(Kind kind, std::filesystem::path url, base::Uuid id, std::int32_t errorNumber,
                 std::string detail);

    Kind kind_;
    std::filesystem::path url_;
    base::Uuid id_;
    std::int32_t errorNumber_ = 0;
};

}  // namespace velto::core
