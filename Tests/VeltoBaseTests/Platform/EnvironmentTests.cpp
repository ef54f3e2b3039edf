#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Environment.hpp"

namespace velto::base {
namespace {

TEST(Environment, CurrentCopiesTheProcessEnvironment) {
    test::ScopedEnv set("VELTO_ENVIRONMENT_TEST", "a=b");
    test::ScopedEnv empty("VELTO_ENVIRONMENT_EMPTY", "");
    test::ScopedEnv unset("VELTO_ENVIRONMENT_UNSET", nullptr);
    const Environment environment = Environment::current();
    EXPECT_EQ(environment.value("VELTO_ENVIRONMENT_TEST"), "a=b");
    EXPECT_EQ(environment.value("VELTO_ENVIRONMENT_EMPTY"), "");
    EXPECT_EQ(environment.nonEmpty("VELTO_ENVIRONMENT_EMPTY"), std::nullopt);
    EXPECT_EQ(environment.value("VELTO_ENVIRONMENT_UNSET"), std::nullopt);
}

TEST(Environment, MadeUpValues) {
    Environment environment{{"A", "1"}};
    environment.set("B", "");
    EXPECT_EQ(environment.nonEmpty("A"), "1");
    EXPECT_EQ(environment.value("B"), "");
    EXPECT_EQ(environment.nonEmpty("B"), std::nullopt);
    EXPECT_EQ(environment.value("C"), std::nullopt);
}

}  // namespace
}  // namespace velto::base
