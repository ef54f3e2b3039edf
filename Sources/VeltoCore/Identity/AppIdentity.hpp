#pragma once

// The identifiers by which the release edition is known to the system and to the account
// service, kept in one place: every caller reads them here and never spells them again.
//
// Every system identifier is the namespace followed by a fixed suffix, so the editions'
// bundle identifiers differ only in it. Fixed for a build; read from any thread.

#include <string>
#include <string_view>

namespace velto::core {

class AppIdentity {
public:
    AppIdentity() = delete;

    // A URL taken apart once.
    struct Url {
        std::string text;
        std::string scheme;
        std::string host;
        std::string path;
    };

    // The display name (About panel, menus, main window, crash report, the program's
    // version line).
    static constexpr std::string_view name = "Velto";
    // The reverse-domain namespace ("namespace" is a C++ keyword).
    static constexpr std::string_view namespaceName = "com.velto";
    static constexpr std::string_view bundleID = "com.velto.app";
    static constexpr std::string_view scheme = "velto";
    static constexpr std::string_view callbackText = "velto://auth/callback";
    // The public identifier of the desktop client at the account service (PKCE sign-in).
    static constexpr std::string_view clientID = "velto-linux";
    static constexpr std::string_view accountService = "com.velto.account";
    static constexpr std::string_view providerService = "com.velto.custom-provider";

    // The sign-in redirect URI, parsed once on first use.
    static const Url& callback();

    // `text` taken apart as "scheme://host/path"; false when it is not of that form.
    static bool parse(std::string_view text, Url& out);
};

namespace detail {
constexpr bool extends(std::string_view identifier, std::string_view suffix) {
    return identifier.size() == AppIdentity::namespaceName.size() + suffix.size() &&
           identifier.starts_with(AppIdentity::namespaceName) && identifier.ends_with(suffix);
}
}  // namespace detail

static_assert(detail::extends(AppIdentity::bundleID, ".app"));
static_assert(detail::extends(AppIdentity::accountService, ".account"));
static_assert(detail::extends(AppIdentity::providerService, ".custom-provider"));
static_assert(AppIdentity::callbackText.starts_with(AppIdentity::scheme) &&
              AppIdentity::callbackText.substr(AppIdentity::scheme.size()).starts_with("://"));

}  // namespace velto::core
