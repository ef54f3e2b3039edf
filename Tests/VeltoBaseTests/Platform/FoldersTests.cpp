#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "VeltoBase/Platform/Folders.hpp"

namespace velto::base::folders {
namespace {

using velto::test::ScopedEnv;

TEST(Folders, XdgVariablesWinWhenAbsolute) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        const char* variable;
        std::filesystem::path (*folder)();
        const char* fallback;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", dataHome, "/home/u/.local/share"},
        {"XDG_CONFIG_HOME", configHome, "/home/u/.config"},
        {"XDG_CACHE_HOME", cacheHome, "/home/u/.cache"},
        {"XDG_STATE_HOME", stateHome, "/home/u/.local/state"},
    };
    for (const auto& c : cases) {
        {
            ScopedEnv set(c.variable, "/x/y");
            EXPECT_EQ(c.folder(), "/x/y") << c.variable;
        }
        {
            ScopedEnv unset(c.variable, nullptr);
            EXPECT_EQ(c.folder(), c.fallback) << c.variable;
        }
        {
            ScopedEnv relative(c.variable, "relative/dir");
            EXPECT_EQ(c.folder(), c.fallback) << c.variable;
        }
        {
            ScopedEnv empty(c.variable, "");
            EXPECT_EQ(c.folder(), c.fallback) << c.variable;
        }
    }
}

TEST(Folders, HomeFallsBackToPasswordDatabase) {
    ScopedEnv home("HOME", nullptr);
    EXPECT_TRUE(folders::home().is_absolute());
}

TEST(Folders, RuntimeAndTemporary) {
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_FALSE(runtimeDir().has_value());
    }
    {
        ScopedEnv tmp("TMPDIR", "tmp-relative");
        EXPECT_EQ(temporary(), "/tmp");
    }
}

}  // namespace
}  // namespace velto::base::folders
