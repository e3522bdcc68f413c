#pragma once

// Coroutine tasks that keep their executor: a task runs on the executor it was spawned on (or last
// moved to with resumeOn), and after every co_await it continues there, whichever thread finished
// the awaited work. Cancellation is cooperative and reaches every task a task awaits.
//
// A task whose executor will not take its resumption (stopped, or destroyed with it pending) cannot
// continue where it belongs. It is resumed at once where that was found, cancelled, and the awaiter
// throws CancellationError: the task unwinds (its catch blocks and destructors run there) and ends
// with that error for whoever awaits it. Owners should still cancel their tasks and let them end
// before their queue goes; this is the last resort that keeps a frame from leaking.

#include "Support/Cancellation.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace velnor {

template <class T = void> class Task;

namespace detail {

// What every coroutine of ours carries, so awaiters can find where to resume and what cancels them.
struct TaskPromiseBase {
    Executor* executor = nullptr;
    CancelToken cancel;
    std::coroutine_handle<> continuation;
    TaskPromiseBase* continuationPromise = nullptr;
    Executor* continuationExecutor = nullptr;
    // Set just before a resumption that its executor dropped; the awaiter it wakes throws.
    bool abandoned = false;
};

template <class P>
concept VelnorPromise = std::is_base_of_v<TaskPromiseBase, P>;

// Resumes a task whose resumption will never run: cancelled and marked abandoned, at once, on the
// calling thread. The awaiter it is suspended in throws CancellationError, so the task unwinds to
// whoever awaits it instead of leaking its frame and leaving them waiting for ever.
inline void abandon(std::coroutine_handle<> handle, TaskPromiseBase& promise) {
    promise.abandoned = true;
    if (promise.cancel)
        promise.cancel->cancel();
    handle.resume();
}

// Called first by every awaiter whose wake-up comes through a Resumption.
inline void throwIfAbandoned(TaskPromiseBase* promise) {
    if (promise && std::exchange(promise->abandoned, false))
        throw CancellationError();
}

// The work that resumes a suspended task on its executor. Destroyed unrun (refused by a stopped
// executor, or pending when one goes), it abandons the task instead.
class Resumption {
public:
    Resumption(std::coroutine_handle<> handle, TaskPromiseBase* promise) noexcept
        : handle_(handle)
        , promise_(promise) {}
    Resumption(Resumption&& other) noexcept
        : handle_(std::exchange(other.handle_, {}))
        , promise_(other.promise_) {}
    Resumption& operator=(Resumption&&) = delete;
    ~Resumption() {
        if (handle_)
            abandon(handle_, *promise_);
    }

    void operator()() { std::exchange(handle_, {}).resume(); }

private:
    std::coroutine_handle<> handle_;
    TaskPromiseBase* promise_;
};

// Resumes `handle` on `executor`: inline when already there, otherwise by posting.
inline std::coroutine_handle<> transferTo(std::coroutine_handle<> handle, TaskPromiseBase* promise,
                                          Executor* executor, Executor* runningOn) {
    if (executor == nullptr || (executor == runningOn && executor->isCurrent()))
        return handle;
    executor->post(Resumption(handle, promise));
    return std::noop_coroutine();
}

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
        auto& promise = self.promise();
        if (!promise.continuation)
            return std::noop_coroutine();
        // Nothing of `self` may be touched after this: the continuation may destroy it at once.
        return transferTo(promise.continuation, promise.continuationPromise, promise.continuationExecutor,
                          promise.executor);
    }
    void await_resume() const noexcept {}
};

template <class T> struct TaskPromise : TaskPromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <class U>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { result.template emplace<1>(std::forward<U>(value)); }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }

    T take() {
        if (result.index() == 2)
            std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <> struct TaskPromise<void> : TaskPromiseBase {
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    void take() {
        if (error)
            std::rethrow_exception(error);
    }
};

} // namespace detail

namespace detail {
template <class T> struct TaskAwaiter {
    std::coroutine_handle<TaskPromise<T>> child;
    TaskPromiseBase* parentPromise = nullptr;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
        parentPromise = &parent.promise();
        auto& promise = child.promise();
        promise.executor = parentPromise->executor;
        promise.cancel = parentPromise->cancel;
        promise.continuation = parent;
        promise.continuationPromise = parentPromise;
        promise.continuationExecutor = parentPromise->executor;
        return child;
    }
    T await_resume() {
        throwIfAbandoned(parentPromise);
        return child.promise().take();
    }
};
} // namespace detail

// A lazily started coroutine producing T (or an exception). Start it by co_await from another task,
// or by spawn(). A lambda coroutine reads its captures from the closure object, so the closure must
// outlive the task: call a named lambda, or hand the lambda itself to spawn(), which keeps it.
template <class T> class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() = default;
    explicit Task(Handle handle) noexcept
        : handle_(handle) {}
    Task(Task&& other) noexcept
        : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    auto operator co_await() && noexcept { return detail::TaskAwaiter<T>{handle_}; }

private:
    void reset() noexcept {
        if (handle_)
            std::exchange(handle_, {}).destroy();
    }
    Handle handle_;
};

namespace detail {
template <class T> Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Awaitables that read the running task's context without suspending.
struct ExecutorQuery {
    Executor* executor = nullptr;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) noexcept {
        executor = self.promise().executor;
        return false;
    }
    Executor& await_resume() const noexcept { return *executor; }
};

struct CancelQuery {
    CancelToken token;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) noexcept {
        token = self.promise().cancel;
        return false;
    }
    CancelToken await_resume() noexcept { return std::move(token); }
};

struct CancelCheck {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) noexcept {
        const auto& token = self.promise().cancel;
        cancelled = token && token->isCancelled();
        return false;
    }
    void await_resume() const {
        if (cancelled)
            throw CancellationError();
    }
};

struct CancelFlag {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) noexcept {
        const auto& token = self.promise().cancel;
        cancelled = token && token->isCancelled();
        return false;
    }
    bool await_resume() const noexcept { return cancelled; }
};

struct ResumeOnAwaiter {
    Executor& target;
    TaskPromiseBase* suspended = nullptr;
    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) {
        auto& promise = self.promise();
        promise.executor = &target;
        if (target.isCurrent())
            return false;
        suspended = &promise;
        // Refused, the task is resumed (abandoned) inside post; nothing here may be touched after it.
        target.post(Resumption(self, &promise));
        return true;
    }
    void await_resume() const { throwIfAbandoned(suspended); }
};

} // namespace detail

// co_await currentExecutor(): the executor the task runs on.
inline detail::ExecutorQuery currentExecutor() noexcept {
    return {};
}
// co_await currentCancellation(): the task's cancellation token (may be null for unspawned roots).
inline detail::CancelQuery currentCancellation() noexcept {
    return {};
}
// co_await checkCancellation(): throws CancellationError when the task was cancelled.
inline detail::CancelCheck checkCancellation() noexcept {
    return {};
}
// co_await isCancelled(): whether the task was cancelled.
inline detail::CancelFlag isCancelled() noexcept {
    return {};
}
// co_await resumeOn(queue): continue on `queue` from now on (an actor's entry hop).
inline detail::ResumeOnAwaiter resumeOn(Executor& executor) noexcept {
    return {executor};
}

} // namespace velnor
