#include "VeltoCore/Journal/JournalTestHooks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalDirectory.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Point = JournalTestHooks::Point;

TEST(JournalTestHooks, PointsAreEqualByCaseAndPayload) {
    EXPECT_EQ(Point::started(3), Point::started(3));
    EXPECT_FALSE(Point::started(3) == Point::done(3));
    EXPECT_FALSE(Point::started(3) == Point::started(4));
    EXPECT_FALSE(Point::copied("a/b") == Point::removed("a/b"));
    EXPECT_FALSE(Point::copied("a/b") == Point::copied("a/c"));
    EXPECT_EQ(Point::intent(), Point::intent());
    EXPECT_FALSE(Point::intent() == Point::completed());
    EXPECT_EQ(Point::mutation(7).stepIndex(), 7);
    EXPECT_EQ(Point::removed("x").path(), "x");
    EXPECT_EQ(Point::removed("x").kind(), Point::Kind::removed);
}

TEST(JournalTestHooks, UnarmedHooksDoNothing) {
    JournalTestHooks hooks;
    EXPECT_FALSE(hooks.handler());
    EXPECT_FALSE(hooks.validation());
    EXPECT_NO_THROW(hooks.fire(Point::intent()));
}

TEST(JournalTestHooks, HandlerSeesPointsAndMayStopTheJournal) {
    JournalTestHooks hooks;
    std::vector<Point> seen;
    hooks.setHandler([&](const Point& point) {
        seen.push_back(point);
        if (point == Point::done(2)) throw JournalAbort();
    });
    hooks.fire(Point::started(2));
    hooks.fire(Point::mutation(2));
    EXPECT_THROW(hooks.fire(Point::done(2)), JournalAbort);
    EXPECT_EQ(seen, (std::vector<Point>{Point::started(2), Point::mutation(2), Point::done(2)}));
    hooks.setHandler({});
    hooks.fire(Point::completed());
    EXPECT_EQ(seen.size(), 3u);
}

TEST(JournalTestHooks, HandlerMayDisarmItselfInsideItsCall) {
    JournalTestHooks hooks;
    int calls = 0;
    hooks.setHandler([&](const Point&) {
        ++calls;
        hooks.setHandler({});
    });
    hooks.fire(Point::started(0));
    hooks.fire(Point::started(1));
    EXPECT_EQ(calls, 1);
}

TEST(JournalTestHooks, ValidationIsArmedAndDisarmed) {
    JournalTestHooks hooks;
    hooks.setValidation([](const ChangeRecord&) {});
    EXPECT_TRUE(hooks.validation());
    hooks.setValidation({});
    EXPECT_FALSE(hooks.validation());
}

TEST(JournalTestHooks, ReadingHookHoldsForTheBindingTaskAndTheTasksItStarts) {
    std::vector<fs::path> seen;
    EXPECT_NO_THROW(JournalTestHooks::consultReading("/unbound"));
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        seen.push_back(url);
        if (url.filename() == "refused") throw std::runtime_error("refused");
    });
    JournalTestHooks::reading().withValue(hook, [&] {
        JournalTestHooks::consultReading("/a");
        EXPECT_THROW(JournalTestHooks::consultReading("/x/refused"), std::runtime_error);
        base::Task<void> child([] { JournalTestHooks::consultReading("/from-child"); });
        child.get();
        base::Task<void> detached =
            base::Task<void>::detached([] { JournalTestHooks::consultReading("/detached"); });
        detached.get();
    });
    JournalTestHooks::consultReading("/after");
    EXPECT_EQ(seen, (std::vector<fs::path>{"/a", "/x/refused", "/from-child"}));
}

TEST(JournalDirectory, FollowsAMoveOfTheFolderThatHoldsIt) {
    struct Case {
        const char* location;
        const char* from;
        const char* to;
        const char* after;
    } cases[] = {
        {"/s/libraries/k/journal", "/s/libraries/k", "/t/k2", "/t/k2/journal"},
        {"/s/libraries/k/journal", "/s/libraries/k/", "/t/k2", "/t/k2/journal"},
        {"/private/var/s/F/journal", "/var/s/F", "/n", "/n/journal"},
        {"/var/s/F/journal", "/private/var/s/F", "/n", "/n/journal"},
        {"/private/tmp/F/journal", "/tmp/F", "/n", "/n/journal"},
        // Anything else leaves it alone: the journal folder itself, a folder above, a
        // neighbour whose name begins alike, another spelling of the name.
        {"/s/libraries/k/journal", "/s/libraries/k/journal", "/n", "/s/libraries/k/journal"},
        {"/s/libraries/k/journal", "/s/libraries", "/n", "/s/libraries/k/journal"},
        {"/s/libraries/k/journal", "/s/libraries/k2", "/n", "/s/libraries/k/journal"},
        {"/s/libraries/K/journal", "/s/libraries/k", "/n", "/s/libraries/K/journal"},
        {"/private/etc/F/journal", "/etc/F", "/n", "/private/etc/F/journal"},
    };
    for (const auto& c : cases) {
        JournalDirectory directory(c.location);
        directory.relocate(c.from, c.to);
        EXPECT_EQ(directory.location(), fs::path(c.after)) << c.location << " from " << c.from;
    }
}

TEST(JournalDirectory, FollowsEveryMoveInTurn) {
    JournalDirectory directory("/s/a/journal");
    directory.relocate("/s/a", "/s/b");
    directory.relocate("/s/a", "/s/c");
    EXPECT_EQ(directory.location(), fs::path("/s/b/journal"));
    directory.relocate("/s/b", "/s/c");
    EXPECT_EQ(directory.location(), fs::path("/s/c/journal"));
}

}  // namespace
}  // namespace velto::core
