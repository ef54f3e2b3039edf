// Every submission point carries the submitter's task-local bindings to the job.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Concurrency/Debouncer.hpp"
#include "VeltoBase/Concurrency/Future.hpp"
#include "VeltoBase/Concurrency/MainExecutor.hpp"
#include "VeltoBase/Concurrency/SerialQueue.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::base {
namespace {

using namespace std::chrono_literals;

const TaskLocal<std::optional<std::string>> lease{std::nullopt};

// Each case submits, inside a binding of `lease` to "submitter", a job that reports what it
// sees; whatever triggers the job afterwards happens outside the binding, on another thread
// where possible. `run` returns the value the job saw.
struct Case {
    const char* name;
    std::function<std::optional<std::string>()> run;
};

std::optional<std::string> bound(const std::function<void()>& submit) {
    return lease.withValue("submitter", [&] {
        submit();
        return lease.get();
    });
}

TEST(ContextPropagationConcurrency, EverySubmissionPointCarriesTheBinding) {
    const std::vector<Case> cases = {
        {"SerialQueue::submit",
         [] {
             SerialQueue queue("q");
             Future<std::optional<std::string>> seen;
             bound([&] { seen = queue.submit([] { return lease.get(); }); });
             return seen.get();
         }},
        {"Executor::execute",
         [] {
             SerialQueue queue("q");
             Promise<std::optional<std::string>> seen;
             auto result = seen.future();
             bound([&] { queue.execute([seen]() mutable { seen.setValue(lease.get()); }); });
             return result.get();
         }},
        {"Clock::schedule",
         [] {
             ManualClock clock;
             std::optional<std::string> seen;
             bound([&] { clock.schedule(1s, [&] { seen = lease.get(); }); });
             std::thread advancer([&] { clock.advance(1s); });
             advancer.join();
             return seen;
         }},
        {"after",
         [] {
             ManualClock clock;
             SerialQueue queue("q");
             Promise<std::optional<std::string>> seen;
             auto result = seen.future();
             bound([&] {
                 after(clock, 1s, queue, [seen]() mutable { seen.setValue(lease.get()); });
             });
             std::thread advancer([&] { clock.advance(1s); });
             advancer.join();
             return result.get();
         }},
        {"Debouncer",
         [] {
             ManualClock clock;
             SerialQueue queue("q");
             Debouncer debouncer(clock, 1s, queue);
             Promise<std::optional<std::string>> seen;
             auto result = seen.future();
             bound([&] { debouncer.call([seen]() mutable { seen.setValue(lease.get()); }); });
             clock.advance(1s);
             return result.get();
         }},
        {"AsyncStream callback",
         [] {
             SerialQueue queue("q");
             AsyncStream<int> stream;
             Promise<std::optional<std::string>> seen;
             auto result = seen.future();
             AsyncStream<int>::Subscription subscription;
             bound([&] {
                 subscription =
                     stream.subscribe(queue, [seen](int) mutable { seen.setValue(lease.get()); });
             });
             std::thread producer([&] { stream.yield(1); });
             producer.join();
             return result.get();
         }},
        {"Future::onComplete",
         [] {
             SerialQueue queue("q");
             Promise<int> source;
             Promise<std::optional<std::string>> seen;
             auto result = seen.future();
             bound([&] {
                 source.future().onComplete(
                     queue, [seen](Future<int>) mutable { seen.setValue(lease.get()); });
             });
             std::thread producer([source]() mutable { source.setValue(1); });
             producer.join();
             return result.get();
         }},
        {"Future::then",
         [] {
             SerialQueue queue("q");
             Promise<int> source;
             Future<std::optional<std::string>> seen;
             bound([&] { seen = source.future().then(queue, [](int) { return lease.get(); }); });
             std::thread producer([source]() mutable { source.setValue(1); });
             producer.join();
             return seen.get();
         }},
        {"MainExecutor",
         [] {
             auto& main = MainExecutor::shared();
             std::optional<std::string> seen;
             bool ran = false;
             Task<void> poster([] {});
             lease.withValue("submitter", [&] {
                 // Posted from a child task that inherited the binding.
                 poster = Task<void>([&] {
                     main.post([&] {
                         seen = lease.get();
                         ran = true;
                     });
                 });
             });
             poster.wait();
             main.runUntil([&] { return ran; });
             return seen;
         }},
        {"Task",
         [] {
             std::optional<Task<std::optional<std::string>>> child;
             bound([&] { child.emplace([] { return lease.get(); }); });
             return child->get();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), std::optional<std::string>("submitter"));
        EXPECT_EQ(lease.get(), std::nullopt);
    }
}

TEST(ContextPropagationConcurrency, JobsDoNotLeakBindingsToLaterJobs) {
    SerialQueue queue("q");
    auto first = lease.withValue("first", [&] { return queue.submit([] { return lease.get(); }); });
    auto second = queue.submit([] { return lease.get(); });
    auto rebound =
        queue.submit([] { return lease.withValue("inside", [] { return lease.get(); }); });
    auto third = queue.submit([] { return lease.get(); });
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), std::nullopt);
    EXPECT_EQ(rebound.get(), "inside");
    EXPECT_EQ(third.get(), std::nullopt);
}

TEST(ContextPropagationConcurrency, CallbackUsesTheSubscribersContextNotTheProducers) {
    SerialQueue queue("q");
    AsyncStream<int> stream;
    std::vector<std::optional<std::string>> seen;
    Promise<void> done;
    auto finished = done.future();
    auto subscription = lease.withValue("subscriber", [&] {
        return stream.subscribe(
            queue, [&](int) { seen.push_back(lease.get()); },
            [done]() mutable { done.setValue(); });
    });
    lease.withValue("producer", [&] {
        stream.yield(1);
        stream.finish();
    });
    finished.get();
    EXPECT_EQ(seen, std::vector<std::optional<std::string>>{"subscriber"});
}

}  // namespace
}  // namespace velto::base
