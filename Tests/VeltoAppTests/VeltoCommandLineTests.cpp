#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace {

using velto::test::runProcess;

TEST(VeltoCommandLine, VersionPrintsNameAndVersion) {
    auto result = runProcess({VELTO_BINARY, "--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("Velto ")) << result.out;
    EXPECT_TRUE(result.err.empty());
}

TEST(VeltoCommandLine, HelpPrintsUsage) {
    auto result = runProcess({VELTO_BINARY, "--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Usage: velto"), std::string::npos);
}

TEST(VeltoCommandLine, UnknownOptionFailsWithUsageOnStandardError) {
    auto result = runProcess({VELTO_BINARY, "--frobnicate"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(result.err.starts_with("velto: unknown option '--frobnicate'\n")) << result.err;
    EXPECT_NE(result.err.find("Usage: velto"), std::string::npos);
}

}  // namespace
