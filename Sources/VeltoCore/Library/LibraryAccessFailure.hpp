#pragma once

// Why the library folder cannot be read: the error that the library gate stores once access
// was denied and raises from every later admission and pause.
//
// Still to come: the library services' access probe, which finds the failure for a folder.

#include <optional>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class LibraryAccessFailure : public base::Error {
public:
    class Cause {
    public:
        enum class Kind { privacy, permissions, undetermined };

        // The system's privacy protection refused access; `location` names the protected place.
        static Cause privacy(std::optional<std::string> location = std::nullopt) {
            return Cause(Kind::privacy, std::move(location));
        }
        static Cause permissions() { return Cause(Kind::permissions, std::nullopt); }
        static Cause undetermined() { return Cause(Kind::undetermined, std::nullopt); }

        Kind kind() const { return kind_; }
        // The protected location's display name of `privacy`; absent otherwise.
        const std::optional<std::string>& location() const { return location_; }

        friend bool operator==(const Cause& a, const Cause& b);

    private:
        Cause(Kind kind, std::optional<std::string> location)
            : kind_(kind), location_(std::move(location)) {}

        Kind kind_;
        std::optional<std::string> location_;
    };

    // `root` is the refused library folder's path text.
    LibraryAccessFailure(std::string root, Cause cause,
                         std::optional<std::string> detail = std::nullopt);

    const std::string& root() const { return root_; }
    const Cause& cause() const { return cause_; }
    const std::optional<std::string>& detail() const { return detail_; }

    bool opensPrivacySettings() const { return cause_.kind() == Cause::Kind::privacy; }
    // Why, in one sentence, with the detail in full-width brackets when present.
    std::string reason() const;
    // What the user can do about it.
    std::string recovery() const;
    // "无法访问库：" followed by the reason.
    std::string userMessage() const override;

    friend bool operator==(const LibraryAccessFailure& a, const LibraryAccessFailure& b);

private:
    std::string root_;
    Cause cause_;
    std::optional<std::string> detail_;
};

}  // namespace velto::core
