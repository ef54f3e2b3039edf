#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"

namespace velto::base {
namespace {

class DebugOverride {
public:
    explicit DebugOverride(bool enabled) : previous_(setDebugEnabledForTesting(enabled)) {}
    ~DebugOverride() { setDebugEnabledForTesting(previous_); }

private:
    bool previous_;
};

TEST(Log, PrivateArgumentsAreRedactedUnlessDebugging) {
    Logger log("Library");
    {
        DebugOverride off(false);
        ScopedLogCapture capture;
        log.error("读取库失败：{} at {}", std::string("disk full"), priv(std::string("/home/a")));
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "Library");
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].message, "读取库失败：disk full at <private>");
    }
    {
        DebugOverride on(true);
        ScopedLogCapture capture;
        log.info("{}", priv(42));
        EXPECT_EQ(capture.records().at(0).message, "42");
    }
}

TEST(Log, CapturesNestAndRestore) {
    Logger log("Journal");
    ScopedLogCapture outer;
    {
        ScopedLogCapture inner;
        log.notice("inner");
        EXPECT_TRUE(inner.contains("inner"));
    }
    log.notice("outer");
    EXPECT_FALSE(outer.contains("inner"));
    EXPECT_TRUE(outer.contains("outer"));
}

// The debug trace is printed by a child process so its standard error can be read.
TEST(Log, DebugTraceOnlyWithVeltoDebug) {
    // Redirect the child's standard error to a pipe to check the prefix.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto status = test::runInChild([&] {
        ::dup2(fds[1], 2);
        setDebugEnabledForTesting(false);
        debugTrace("hidden {}", 1);
        setDebugEnabledForTesting(true);
        debugTrace("shown {}", 2);
        return 0;
    });
    ::close(fds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, n);
    ::close(fds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "[velto] shown 2\n");
}

}  // namespace
}  // namespace velto::base
