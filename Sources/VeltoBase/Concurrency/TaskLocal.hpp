#pragma once

// Task-local values: bindings made for a scope and carried along with the work that scope
// starts.
//
// Every thread has a current `TaskContext`, an immutable linked list of bindings shared by
// reference count. `TaskLocal::withValue` pushes one binding for the duration of its body
// and restores the previous context on every exit, exceptions included. Every submission
// point of this module (Task, SerialQueue, Executor::execute, timers, AsyncStream callbacks,
// Future callbacks, MainExecutor) captures `TaskContext::current()` when work is handed
// over and installs it around the work, so a job sees the bindings of whoever submitted it.
// Capturing is one shared_ptr copy; installing is a pointer swap.
//
// Bindings are never shared mutable state: a thread sees only the context installed on it,
// so concurrent tasks never see each other's bindings, and rebinding in a parent after a
// child was started does not reach the child (the child holds a snapshot).
//
// Outside any task, a binding is simply visible on the calling thread for the scope.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velto::base {

namespace detail {

struct TaskBinding {
    TaskBinding(std::uint64_t bindingKey, std::shared_ptr<const TaskBinding> rest)
        : key(bindingKey), next(std::move(rest)) {}
    virtual ~TaskBinding() = default;
    TaskBinding(const TaskBinding&) = delete;
    TaskBinding& operator=(const TaskBinding&) = delete;

    const std::uint64_t key;
    const std::shared_ptr<const TaskBinding> next;
};

template <class T>
struct TypedTaskBinding final : TaskBinding {
    TypedTaskBinding(std::uint64_t bindingKey, std::shared_ptr<const TaskBinding> rest, T v)
        : TaskBinding(bindingKey, std::move(rest)), value(std::move(v)) {}
    const T value;
};

std::uint64_t newTaskLocalKey() noexcept;
// The innermost binding of the calling thread, without touching the reference count.
const TaskBinding* currentTaskBindings() noexcept;

}  // namespace detail

class TaskContext {
public:
    // The empty context: no bindings (what detached tasks start with).
    TaskContext() = default;

    // A snapshot of the calling thread's bindings.
    static TaskContext current();

    bool isEmpty() const noexcept { return head_ == nullptr; }
    // Same snapshot (identity of the binding list, not equality of values).
    friend bool operator==(const TaskContext&, const TaskContext&) = default;

    // Makes `context` the calling thread's context until destruction, then restores the
    // one that was current before. Installs nest; destroy them in reverse order (scoped use).
    class Install {
    public:
        explicit Install(TaskContext context) noexcept;
        ~Install();
        Install(const Install&) = delete;
        Install& operator=(const Install&) = delete;

    private:
        std::shared_ptr<const detail::TaskBinding> previous_;
    };

    // Runs `body` with this context installed and returns its result.
    template <class F>
    decltype(auto) run(F&& body) const {
        Install install(*this);
        return std::invoke(std::forward<F>(body));
    }

private:
    template <class>
    friend class TaskLocal;
    explicit TaskContext(std::shared_ptr<const detail::TaskBinding> head)
        : head_(std::move(head)) {}

    std::shared_ptr<const detail::TaskBinding> head_;
};

// A task-local value of type T with a default, as in `static inline TaskLocal<std::optional<
// Lease>> current{std::nullopt};`. `get()` returns the innermost binding of the calling
// thread's context, or the default when this value is not bound. Instances are normally
// static; each has its own identity, so two TaskLocals of the same type never mix.
template <class T>
class TaskLocal {
public:
    TaskLocal() requires std::is_default_constructible_v<T> : TaskLocal(T{}) {}
    explicit TaskLocal(T defaultValue)
        : key_(detail::newTaskLocalKey()), default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The current binding (a copy), or the default.
    T get() const {
        if (const auto* binding = find()) return binding->value;
        return default_;
    }

    bool isBound() const noexcept { return find() != nullptr; }

    // Runs `body` with this value bound to `value` and returns body's result. The previous
    // binding is restored when body returns or throws. Work that body submits (tasks,
    // queues, timers, callbacks) carries the binding with it.
    template <class F>
    decltype(auto) withValue(T value, F&& body) const {
        TaskContext bound(std::make_shared<const detail::TypedTaskBinding<T>>(
            key_, TaskContext::current().head_, std::move(value)));
        TaskContext::Install install(std::move(bound));
        return std::invoke(std::forward<F>(body));
    }

private:
    const detail::TypedTaskBinding<T>* find() const noexcept {
        for (const auto* b = detail::currentTaskBindings(); b != nullptr; b = b->next.get()) {
            if (b->key == key_) return static_cast<const detail::TypedTaskBinding<T>*>(b);
        }
        return nullptr;
    }

    const std::uint64_t key_;
    const T default_;
};

}  // namespace velto::base
