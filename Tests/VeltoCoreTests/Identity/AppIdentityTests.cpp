#include "VeltoCore/Identity/AppIdentity.hpp"

#include <gtest/gtest.h>

namespace velto::core {
namespace {

TEST(AppIdentity, Constants) {
    EXPECT_EQ(AppIdentity::name, "Velto");
    EXPECT_EQ(AppIdentity::scheme, "velto");
    EXPECT_EQ(AppIdentity::callbackText, "velto://auth/callback");

    // Every system identifier is the namespace, a dot and a fixed suffix.
    const std::string prefix = std::string(AppIdentity::namespaceName) + ".";
    const std::pair<std::string_view, std::string_view> derived[] = {
        {AppIdentity::bundleID, "app"},
        {AppIdentity::accountService, "account"},
        {AppIdentity::providerService, "custom-provider"},
    };
    for (const auto& [identifier, suffix] : derived) {
        EXPECT_EQ(identifier, prefix + std::string(suffix));
    }
    // Lower-case dot-separated labels, as bundle identifiers need.
    for (char c : AppIdentity::namespaceName) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << c;
    }
    // The client identifier: 11 lower-case letters and one hyphen.
    EXPECT_EQ(AppIdentity::clientID.size(), 11u);
    int hyphens = 0;
    for (char c : AppIdentity::clientID) {
        if (c == '-') {
            ++hyphens;
        } else {
            EXPECT_TRUE(c >= 'a' && c <= 'z') << c;
        }
    }
    EXPECT_EQ(hyphens, 1);
}

TEST(AppIdentity, CallbackIsTheSchemesAuthCallback) {
    const AppIdentity::Url& callback = AppIdentity::callback();
    EXPECT_EQ(callback.text, "velto://auth/callback");
    EXPECT_EQ(callback.scheme, AppIdentity::scheme);
    EXPECT_EQ(callback.host, "auth");
    EXPECT_EQ(callback.path, "/callback");
    EXPECT_EQ(&AppIdentity::callback(), &callback);
}

TEST(AppIdentity, UrlParsing) {
    AppIdentity::Url url;
    EXPECT_TRUE(AppIdentity::parse("velto-dev://open", url));
    EXPECT_EQ(url.scheme, "velto-dev");
    EXPECT_EQ(url.host, "open");
    EXPECT_EQ(url.path, "");
    for (const char* bad : {"", "velto:auth/callback", "://auth", "1velto://auth", "velto:///x",
                            "velto://au th/x", "velto://auth/x?y"}) {
        EXPECT_FALSE(AppIdentity::parse(bad, url)) << bad;
    }
}

}  // namespace
}  // namespace velto::core
