#pragma once

// The points at which a harness may watch every state transition of a journal's change and
// stop the journal there as if the process had died (by throwing JournalAbort), a check it
// may run on a record whose steps have all run, and the task-local `reading` hook that sees,
// and may refuse, every path about to be read or checked. The application arms none of them.
//
// The callbacks are copied out under the hooks' own lock and called outside it, on the
// thread that reports the point, so a callback may arm or disarm the hooks itself. A
// callback set while a change runs sees the points from the next one on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::core {

struct ChangeRecord;

class JournalTestHooks {
public:
    class Point {
    public:
        // Cases in their declaration order.
        enum class Kind {
            copied,     // a tree copy has handled one manifest entry (path)
            removed,    // a tree removal has removed one entry and synced its folder (path)
            started,    // the step loop reached a step that the record marks running (index)
            mutation,   // a step's file operation was carried out, not yet recorded (index)
            done,       // the record was saved with the step done (index)
            intent,     // a new record was saved for the first time, before any step ran
            completed,  // the finished record was saved with its final status
        };

        static Point copied(std::string path) { return Point(Kind::copied, std::move(path), 0); }
        static Point removed(std::string path) { return Point(Kind::removed, std::move(path), 0); }
        static Point started(std::int64_t step) { return Point(Kind::started, {}, step); }
        static Point mutation(std::int64_t step) { return Point(Kind::mutation, {}, step); }
        static Point done(std::int64_t step) { return Point(Kind::done, {}, step); }
        static Point intent() { return Point(Kind::intent, {}, 0); }
        static Point completed() { return Point(Kind::completed, {}, 0); }

        Kind kind() const { return kind_; }
        // The manifest entry of copied and removed; empty otherwise.
        const std::string& path() const { return path_; }
        // The step of started, mutation and done; 0 otherwise.
        std::int64_t stepIndex() const { return stepIndex_; }

        friend bool operator==(const Point&, const Point&) = default;

    private:
        Point(Kind kind, std::string path, std::int64_t stepIndex)
            : kind_(kind), path_(std::move(path)), stepIndex_(stepIndex) {}

        Kind kind_;
        std::string path_;
        std::int64_t stepIndex_;
    };

    // Each may throw; JournalAbort stops the journal as if the process had died there.
    using Handler = std::function<void(const Point&)>;
    using Validation = std::function<void(const ChangeRecord&)>;
    using ReadingHook = std::function<void(const std::filesystem::path&)>;

    JournalTestHooks() = default;
    JournalTestHooks(const JournalTestHooks&) = delete;
    JournalTestHooks& operator=(const JournalTestHooks&) = delete;

    // An empty function disarms.
    void setHandler(Handler handler);
    void setValidation(Validation validation);
    Handler handler() const;
    Validation validation() const;

    // Calls the handler, if one is set, with `point`; what it throws passes on.
    void fire(const Point& point) const;
    // Calls the validation, if one is set, with `record`; what it throws passes on.
    void validate(const ChangeRecord& record) const;

    // The running task's hook; null when none is bound. Bound with `withValue`, it holds for
    // the task that binds it and the tasks that task starts.
    static const base::TaskLocal<std::shared_ptr<const ReadingHook>>& reading();
    // Shows `url` to the running task's hook, if one is bound; what it throws passes on.
    static void consultReading(const std::filesystem::path& url);

private:
    mutable std::mutex lock_;
    Handler handler_;
    Validation validation_;
};

}  // namespace velto::core
