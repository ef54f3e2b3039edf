#include "VeltoCore/Identity/AppIdentity.hpp"

#include <cstdio>
#include <cstdlib>

namespace velto::core {

namespace {

bool isSchemeChar(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool AppIdentity::parse(std::string_view text, Url& out) {
    const std::size_t colon = text.find("://");
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view scheme = text.substr(0, colon);
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (!isSchemeChar(scheme[i], i == 0)) return false;
    }
    const std::string_view rest = text.substr(colon + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (host.empty() || host.find_first_of("?#@ ") != std::string_view::npos ||
        path.find_first_of("?# ") != std::string_view::npos) {
        return false;
    }
    out = Url{std::string(text), std::string(scheme), std::string(host), std::string(path)};
    return true;
}

const AppIdentity::Url& AppIdentity::callback() {
    static const Url parsed = [] {
        Url url;
        if (!parse(callbackText, url)) {
            std::fputs("AppIdentity: the sign-in callback of this build does not parse\n", stderr);
            std::abort();
        }
        return url;
    }();
    return parsed;
}

}  // namespace velto::core
