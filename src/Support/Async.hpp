#pragma once

// Starting tasks (spawn, syncWait), timed waits (sleepFor), callback bridges (Promise) and races
// (firstOf) on top of Task.

#include "Support/SerialQueue.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velnor {

namespace detail {

// The coroutine at the root of a spawned task: frees itself when done.
struct Detached {
    struct promise_type : TaskPromiseBase {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T> struct Outcome { using Type = std::variant<std::monostate, T, std::exception_ptr>; };
template <> struct Outcome<void> {
    using Type = std::variant<std::monostate, std::monostate, std::exception_ptr>;
};

// Completion state of a spawned task, shared by its handle(s) and its root coroutine.
template <class T> class TaskState {
public:
    CancelToken cancel = std::make_shared<CancelState>();

    template <std::size_t Index, class... Args> void complete(Args&&... args) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            outcome_.template emplace<Index>(std::forward<Args>(args)...);
            waiters.swap(waiters_);
        }
        // Outside the lock: the state lives on in the task's root frame, which is calling this.
        done_.notify_all();
        for (auto& waiter : waiters)
            waiter.executor->post(Resumption(waiter.handle, waiter.promise));
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return outcome_.index() != 0;
    }

    bool waitFor(Duration timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [this] { return outcome_.index() != 0; });
    }

    // Adds a waiter unless already done; returns false when done (no suspension needed).
    bool addWaiter(std::coroutine_handle<> handle, TaskPromiseBase* promise) {
        std::lock_guard lock(mutex_);
        if (outcome_.index() != 0)
            return false;
        waiters_.push_back(Waiter{handle, promise, promise->executor});
        return true;
    }

    T take() {
        std::lock_guard lock(mutex_);
        if (outcome_.index() == 2)
            std::rethrow_exception(std::get<2>(outcome_));
        if constexpr (!std::is_void_v<T>)
            return std::get<1>(outcome_);
    }

    std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return outcome_.index() == 2 ? std::get<2>(outcome_) : nullptr;
    }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        TaskPromiseBase* promise;
        Executor* executor;
    };
    mutable std::mutex mutex_;
    std::condition_variable done_;
    typename Outcome<T>::Type outcome_;
    std::vector<Waiter> waiters_;
};

template <class T> struct HandleAwaiter {
    std::shared_ptr<TaskState<T>> state;
    TaskPromiseBase* suspended = nullptr;
    bool await_ready() const { return state->isDone(); }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) {
        suspended = &self.promise();
        return state->addWaiter(self, suspended);
    }
    T await_resume() {
        throwIfAbandoned(suspended);
        return state->take();
    }
};

template <class T> Detached runRoot(Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->template complete<1>();
        } else {
            state->template complete<1>(co_await std::move(task));
        }
    } catch (...) {
        state->template complete<2>(std::current_exception());
    }
}

// Starts a spawned task's root. Destroyed unrun (its executor refused it), the task never starts: its
// frames go and it ends with CancellationError.
template <class T> class RootStart {
public:
    RootStart(std::coroutine_handle<Detached::promise_type> root, std::shared_ptr<TaskState<T>> state)
        : root_(root)
        , state_(std::move(state)) {}
    RootStart(RootStart&& other) noexcept
        : root_(std::exchange(other.root_, {}))
        , state_(std::move(other.state_)) {}
    RootStart& operator=(RootStart&&) = delete;
    ~RootStart() {
        if (!root_)
            return;
        root_.destroy();
        state_->cancel->cancel();
        state_->template complete<2>(std::make_exception_ptr(CancellationError()));
    }

    void operator()() { std::exchange(root_, {}).resume(); }

private:
    std::coroutine_handle<Detached::promise_type> root_;
    std::shared_ptr<TaskState<T>> state_;
};

template <class F> auto invokeOwned(F f) -> std::invoke_result_t<F&> {
    // `f` lives in this frame, so a lambda's captures outlive the coroutine it returns.
    co_return co_await f();
}

} // namespace detail

// A handle on a spawned task: cancel it, wait for it, or read its result. Dropping the handle does
// not cancel the task.
template <class T = void> class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
        : state_(std::move(state)) {}

    void cancel() const {
        if (state_)
            state_->cancel->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancel->isCancelled(); }
    bool isDone() const { return state_ && state_->isDone(); }
    bool valid() const { return state_ != nullptr; }
    // Blocks the calling thread; for tests and shutdown paths.
    bool waitFor(Duration timeout) const { return state_->waitFor(timeout); }
    // The result (or rethrown error) of a finished task.
    T get() const { return state_->take(); }
    std::exception_ptr error() const { return state_->error(); }

    // co_await handle.value(): waits for the task from another task, resuming on the waiter's executor.
    auto value() const { return detail::HandleAwaiter<T>{state_}; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` (asynchronously: it begins when the executor runs the posted start).
// An executor that refuses it ends the task at once with CancellationError.
template <class T> TaskHandle<T> spawn(Executor& executor, Task<T> task, CancelToken cancel = nullptr) {
    auto state = std::make_shared<detail::TaskState<T>>();
    if (cancel)
        state->cancel = std::move(cancel);
    auto root = detail::runRoot(std::move(task), state);
    root.handle.promise().executor = &executor;
    root.handle.promise().cancel = state->cancel;
    executor.post(detail::RootStart<T>(root.handle, state));
    return TaskHandle<T>(std::move(state));
}

// Starts the task that `f()` returns, keeping `f` (and a lambda's captures) alive until it ends.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(Executor& executor, F f, CancelToken cancel = nullptr) {
    return spawn(executor, detail::invokeOwned(std::move(f)), std::move(cancel));
}

namespace detail {
struct SleepState {
    std::mutex mutex;
    bool fired = false;
    bool byCancel = false;
    std::uint64_t handlerId = 0;
    TimerHandle timer;
    std::coroutine_handle<> handle;
    TaskPromiseBase* promise = nullptr;
    Executor* executor = nullptr;

    // True for the first of timer and cancellation.
    bool claim(bool cancelling) {
        std::lock_guard lock(mutex);
        if (fired)
            return false;
        fired = true;
        byCancel = cancelling;
        return true;
    }
};

// The timer of a sleep. Destroyed unrun (cancelled, refused, or pending when its executor goes), it
// abandons the sleeping task unless the cancellation already woke it.
class SleepTimer {
public:
    explicit SleepTimer(std::shared_ptr<SleepState> state)
        : state_(std::move(state)) {}
    SleepTimer(SleepTimer&& other) noexcept
        : state_(std::move(other.state_)) {}
    SleepTimer& operator=(SleepTimer&&) = delete;
    ~SleepTimer() {
        if (state_ && state_->claim(true))
            abandon(state_->handle, *state_->promise);
    }

    void operator()() {
        auto state = std::move(state_);
        if (state->claim(false))
            state->handle.resume();
    }

private:
    std::shared_ptr<SleepState> state_;
};

struct SleepAwaiter {
    Duration delay;
    CancelToken token;
    std::shared_ptr<SleepState> state;
    bool cancelledEarly = false;

    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) {
        auto& promise = self.promise();
        token = promise.cancel;
        if (token && token->isCancelled()) {
            cancelledEarly = true;
            return false;
        }
        auto st = std::make_shared<SleepState>();
        st->handle = self;
        st->promise = &promise;
        st->executor = promise.executor;
        state = st;
        // From here on only locals: the coroutine may resume (and this awaiter die) at any time.
        Duration wait = delay;
        std::uint64_t id = 0;
        if (auto tok = token) {
            id = tok->addHandler([st] {
                if (!st->claim(true))
                    return;
                TimerHandle timer;
                {
                    std::lock_guard lock(st->mutex);
                    timer = st->timer;
                }
                timer.cancel();
                st->executor->post(Resumption(st->handle, st->promise));
            });
        }
        {
            // Before the timer exists, so the timer's wake-up finds the id to remove.
            std::lock_guard lock(st->mutex);
            st->handlerId = id;
        }
        // Not under st->mutex: a refused timer ends the sleep inside postAfter.
        TimerHandle timer = st->executor->postAfter(wait, SleepTimer(st));
        bool cancelledMeanwhile;
        {
            std::lock_guard lock(st->mutex);
            st->timer = timer;
            cancelledMeanwhile = st->fired && st->byCancel;
        }
        if (cancelledMeanwhile)
            timer.cancel();
        return true;
    }
    void await_resume() {
        if (cancelledEarly)
            throw CancellationError();
        std::uint64_t id;
        bool byCancel;
        {
            std::lock_guard lock(state->mutex);
            id = state->handlerId;
            byCancel = state->byCancel;
        }
        if (token)
            token->removeHandler(id);
        throwIfAbandoned(state->promise);
        if (byCancel)
            throw CancellationError();
    }
};
} // namespace detail

// co_await sleepFor(d): waits d on the task's executor's clock; throws CancellationError at once when
// the task is (or gets) cancelled.
inline detail::SleepAwaiter sleepFor(Duration delay) {
    return detail::SleepAwaiter{delay, nullptr, nullptr};
}

namespace detail {
template <class T> struct PromiseShared {
    std::mutex mutex;
    typename Outcome<T>::Type outcome;
    std::coroutine_handle<> waiter;
    TaskPromiseBase* waiterPromise = nullptr;
    Executor* executor = nullptr;
    CancelToken cancel;

    template <std::size_t Index, class... Args> bool settle(Args&&... args) {
        std::coroutine_handle<> resume;
        Executor* target;
        {
            std::lock_guard lock(mutex);
            if (outcome.index() != 0)
                return false;
            outcome.template emplace<Index>(std::forward<Args>(args)...);
            resume = std::exchange(waiter, {});
            target = executor;
        }
        if (resume)
            target->post(Resumption(resume, waiterPromise));
        return true;
    }
};

// Owned by every copy of a Promise; the last copy to go settles an unsettled outcome with an error.
template <class T> struct PromiseOwner {
    explicit PromiseOwner(std::shared_ptr<PromiseShared<T>> s)
        : shared(std::move(s)) {}
    PromiseOwner(const PromiseOwner&) = delete;
    PromiseOwner& operator=(const PromiseOwner&) = delete;
    std::shared_ptr<PromiseShared<T>> shared;
    ~PromiseOwner() {
        shared->template settle<2>(std::make_exception_ptr(
            Error("Операция прервана без ответа", VelnorErrorCode::brokenPromise, nullptr, "BrokenPromise")));
    }
};

template <class T, class Start> struct PromiseAwaiter;
} // namespace detail

// The resolving side of a callback bridge. Copies share one outcome; the first resolve or reject wins
// and later ones are ignored. If every copy is dropped unresolved, the waiting task gets an error
// rather than hanging forever.
template <class T> class Promise {
public:
    template <class U = T>
    requires(!std::is_void_v<U>) bool resolve(U value) const {
        return owner_->shared->template settle<1>(std::move(value));
    }
    template <class U = T>
    requires std::is_void_v<U>
    bool resolve() const { return owner_->shared->template settle<1>(); }
    bool reject(std::exception_ptr error) const {
        return owner_->shared->template settle<2>(std::move(error));
    }
    template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) bool reject(E error) const {
        return reject(std::make_exception_ptr(std::move(error)));
    }
    // The waiting task's cancellation, so the producer can stop early (and reject).
    const CancelToken& cancellation() const { return owner_->shared->cancel; }

    // co_await Promise<T>::await([](Promise<T> p) { start(..., [p](...) { p.resolve(...); }); });
    template <class Start> static detail::PromiseAwaiter<T, Start> await(Start start) {
        return detail::PromiseAwaiter<T, Start>{std::move(start)};
    }

private:
    template <class, class> friend struct detail::PromiseAwaiter;
    explicit Promise(std::shared_ptr<detail::PromiseOwner<T>> owner)
        : owner_(std::move(owner)) {}
    std::shared_ptr<detail::PromiseOwner<T>> owner_;
};

namespace detail {
template <class T, class Start> struct PromiseAwaiter {
    Start start;
    std::shared_ptr<PromiseShared<T>> shared = std::make_shared<PromiseShared<T>>();

    bool await_ready() const noexcept { return false; }
    template <VelnorPromise P> bool await_suspend(std::coroutine_handle<P> self) {
        auto st = shared;
        st->executor = self.promise().executor;
        st->cancel = self.promise().cancel;
        st->waiterPromise = &self.promise();
        start(Promise<T>(std::make_shared<PromiseOwner<T>>(st)));
        std::lock_guard lock(st->mutex);
        if (st->outcome.index() != 0)
            return false;
        st->waiter = self;
        return true;
    }
    T await_resume() {
        throwIfAbandoned(shared->waiterPromise);
        std::lock_guard lock(shared->mutex);
        if (shared->outcome.index() == 2)
            std::rethrow_exception(std::get<2>(shared->outcome));
        if constexpr (!std::is_void_v<T>)
            return std::move(std::get<1>(shared->outcome));
    }
};
} // namespace detail

// Runs the tasks side by side on the current executor; the first to finish (value or error) gives the
// answer, the others are cancelled and their later answers dropped. Cancelling the caller cancels all.
template <class T> Task<T> firstOf(std::vector<Task<T>> tasks) {
    Executor& executor = co_await currentExecutor();
    CancelToken parent = co_await currentCancellation();
    std::vector<CancelToken> children;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        children.push_back(std::make_shared<CancelState>());
    auto cancelAll = [children] {
        for (const auto& child : children)
            child->cancel();
    };
    CancelRegistration link(parent, cancelAll);
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{cancelAll};
    co_return co_await Promise<T>::await([&](Promise<T> promise) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            spawn(
                executor,
                [promise, task = std::move(tasks[i])]() mutable -> Task<void> {
                    try {
                        if constexpr (std::is_void_v<T>) {
                            co_await std::move(task);
                            promise.resolve();
                        } else {
                            promise.resolve(co_await std::move(task));
                        }
                    } catch (...) {
                        promise.reject(std::current_exception());
                    }
                },
                children[i]);
        }
    });
}

// Runs `task` on `executor` and blocks the calling thread until it ends; returns its value or rethrows
// its error. On time-out the task is cancelled and TimeoutError thrown. Never call it from `executor`
// itself (it throws rather than deadlock).
template <class T> T syncWait(Executor& executor, Task<T> task, Duration timeout) {
    if (executor.isCurrent())
        throw Error("syncWait on its own executor would never return",
                    VelnorErrorCode::syncWaitOnOwnExecutor);
    auto handle = spawn(executor, std::move(task));
    if (!handle.waitFor(timeout)) {
        handle.cancel();
        throw TimeoutError();
    }
    return handle.get();
}

template <class T> T syncWait(Task<T> task, Duration timeout) {
    return syncWait(ConcurrentQueue::global(Priority::normal), std::move(task), timeout);
}

} // namespace velnor
