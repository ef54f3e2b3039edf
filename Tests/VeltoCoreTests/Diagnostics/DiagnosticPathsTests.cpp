#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Support/TestSupport.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticPaths, LogsFolder) {
    const struct {
        base::Environment environment;
        fs::path logs;
    } cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.local/state/velto/logs"},
        {{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/var/state"}}, "/var/state/velto/logs"},
        // A relative state folder is not one.
        {{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "state"}}, "/home/u/.local/state/velto/logs"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", ""}}, "/home/u/.local/state/velto/logs"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", "/srv/logs"}}, "/srv/logs"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", "/srv/logs/"}}, "/srv/logs"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", "~"}}, "/home/u"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", "~/logs/velto"}}, "/home/u/logs/velto"},
        {{{"HOME", "/home/u"}, {"VELTO_LOGS", "/a/./b/../c"}}, "/a/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiagnosticPaths::logs(c.environment), c.logs) << c.logs;
        EXPECT_EQ(DiagnosticPaths::crashReports(c.environment), c.logs / "DiagnosticReports");
    }
    EXPECT_EQ(DiagnosticPaths::logs({{"VELTO_LOGS", "rel/logs"}}),
              fs::current_path() / "rel" / "logs");
}

}  // namespace
}  // namespace velto::core
